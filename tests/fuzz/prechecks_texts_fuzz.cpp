// Fuzz target of the prechecks' texts: arbitrary bytes as the strings file of a language, a
// text expanded with a value, the key and the value asked for and the caller's buffer size.
//
// Beyond not crashing, it checks against models written from scratch here:
// - ExpandOneValue: a text is a format of one value when every "%" starts "%%" or "%s" and
//   "%s" comes exactly once; such a text expands as printf itself expands it with the value,
//   cut to the buffer; any other text leaves the buffer untouched, and nothing is ever
//   written past the terminating zero or the buffer;
// - Texts::Read: the first value of the key as the key-value grammar gives it
//   (key_value_model.h), cut to the buffer, empty when the key has none;
// - Texts::Format: that text expanded when it is a format of one value, else as it stands.
// The strings file lives in memory.
#include <fuzzer/FuzzedDataProvider.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "key_value_model.h"
#include "updater/checks/prechecks.h"

namespace {

constexpr unsigned char kCanary = 0xA5;
constexpr std::size_t kMaxBuffer = 160;

// Keys the checks read; the target also asks for keys of the file and for any text.
constexpr const char *kKeys[] = {"not_enough_version",         "not_supported_pkg_for_kha",
                                 "full_volume_desc",           "incompatible_desc",
                                 "never_support_desc",         "vmm_incompatible_upgrade_suggest",
                                 "must_read_description_short"};

bool IsOneValueFormat(const std::string &text) {
    int values = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (i + 1 == text.size() || (text[i + 1] != '%' && text[i + 1] != 's')) {
            return false;
        }
        values += text[i + 1] == 's' ? 1 : 0;
        ++i;
    }
    return values == 1;
}

// printf's own expansion of a text that is a format of one value, cut to size - 1 bytes
// (size at most kMaxBuffer).
std::string Printed(const std::string &format, const std::string &value, std::size_t size) {
    char out[kMaxBuffer + 1] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(out, std::min(size, kMaxBuffer), format.c_str(), value.c_str());
#pragma GCC diagnostic pop
    return out;
}

// A block of exactly size bytes (one for size 0) filled with the canary, so that the
// sanitizer sees a write past it and the checks see one behind the text.
std::unique_ptr<char[]> Buffer(std::size_t size) {
    std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
    std::memset(buffer.get(), kCanary, size > 0 ? size : 1);
    return buffer;
}

void CheckText(const char *buffer, std::size_t size, const std::string &expected) {
    FUZZ_CHECK(expected.size() < size);
    FUZZ_CHECK(expected == buffer);
    for (std::size_t i = expected.size() + 1; i < size; ++i) {
        FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) == kCanary);
    }
}

void CheckExpand(const std::string &text, const std::string &value, std::size_t size) {
    auto buffer = Buffer(size);
    const bool expanded =
        prechecks::ExpandOneValue(text.c_str(), value.c_str(), buffer.get(), size);
    const bool format = size > 0 && IsOneValueFormat(text);
    FUZZ_CHECK(expanded == format);
    if (expanded) {
        CheckText(buffer.get(), size, Printed(text, value, size));
    } else {
        for (std::size_t i = 0; i < (size > 0 ? size : 1); ++i) {
            FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) == kCanary);
        }
    }
}

std::string ModelRead(const std::vector<std::string> &lines, const std::string &key,
                      std::size_t size) {
    const std::string text = kv_model::ModelValue(lines, key).value_or("");
    return text.substr(0, size - 1);
}

void CheckTexts(const std::string &path, const std::vector<std::string> &lines,
                const std::string &key, const std::string &value, std::size_t size) {
    const prechecks::Texts texts(path.c_str());
    const std::string text = ModelRead(lines, key, size);
    auto buffer = Buffer(size);
    texts.Read(key.c_str(), buffer.get(), size);
    CheckText(buffer.get(), size, text);

    buffer = Buffer(size);
    texts.Format(key.c_str(), value.c_str(), buffer.get(), size);
    const bool format = !text.empty() && IsOneValueFormat(text);
    CheckText(buffer.get(), size, format ? Printed(text, value, size) : text);
}

std::string Key(uint8_t mode, uint8_t pick, const std::vector<std::string> &lines,
                const std::string &given) {
    switch (mode % 3) {
        case 0:
            return kKeys[pick % std::size(kKeys)];
        case 1:
            if (!lines.empty()) {
                if (auto parsed = kv_model::ParseLine(lines[pick % lines.size()])) {
                    return parsed->key;
                }
            }
            return kKeys[0];
        default:
            return fuzz::CString(given);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setlogmask(LOG_MASK(LOG_EMERG));  // every missing key is logged; keep the host's log quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fuzz::MemoryFile strings;
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    const uint8_t pick = input.ConsumeIntegral<uint8_t>();
    const std::size_t bufferSize = input.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer);
    const std::string given = input.ConsumeRandomLengthString(48);
    const std::string value = fuzz::CString(input.ConsumeRandomLengthString(96));
    const std::string text = fuzz::CString(input.ConsumeRandomLengthString(160));
    const std::string content = input.ConsumeRemainingBytesAsString();

    CheckExpand(text, value, bufferSize);

    strings.Write(content);
    const std::vector<std::string> lines = fuzz::Lines(content);
    // The callers' buffers hold at least one byte.
    CheckTexts(strings.Path(), lines, Key(mode, pick, lines, given), value,
               bufferSize > 0 ? bufferSize : 1);
    return 0;
}
