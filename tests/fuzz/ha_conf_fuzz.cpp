// Fuzz target of what the high-availability library reads besides the node-status file:
// arbitrary bytes as the cluster configuration (or its cache), as the host-name override file
// and as a serial-number source.
//
// Beyond not crashing, it checks against models written from scratch here:
// - a configuration value: the lines as getline hands them over, comments in column 0, the
//   key as the first non-empty piece between "=" characters with a "=" behind it, key and
//   value without surrounding blanks and one pair of enclosing quotes, the first line of the
//   key counting, and a value of at most 1023 bytes; the caller's zeroed buffer untouched
//   when there is none;
// - the host name: the first line of at most 63 bytes, line break included, none when it is
//   empty or begins with its break, and nothing written past its terminating zero;
// - a serial number: the first bytes of the source up to the size read, at most 35 of them,
//   without one trailing line break; handed over whole when it fits the caller's buffer and
//   as zero bytes with ERR_BAD_PARAMETERS when it does not, never past the buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_support.h"
#include "fuzz_support.h"
#include "ha/ha_internal.h"
#include "key_value_model.h"

namespace {

constexpr unsigned char kCanary = 0xA5;

using kv_model::Trim;

struct Pair {
    std::string key, value;
};

std::optional<Pair> ParsePair(const std::string &raw) {
    const std::string line = fuzz::CString(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
        return std::nullopt;
    }
    std::size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    std::size_t end = line.find('=', start);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return Pair{Trim(line.substr(start, end - start)), Trim(line.substr(end + 1))};
}

std::optional<std::string> ModelConfValue(const std::vector<std::string> &lines,
                                          const std::string &key) {
    for (const std::string &line : lines) {
        auto pair = ParsePair(line);
        if (pair && pair->key == key) {
            if (pair->value.size() >= kelo::ha::kValueSize) {
                return std::nullopt;
            }
            return pair->value;
        }
    }
    return std::nullopt;
}

// The key asked for: a name of the key table (with its index where it takes one), a key the
// file holds, or any other text; never empty, as no caller asks for an empty key.
std::string ConfKey(uint8_t mode, uint8_t pick, int index, const std::vector<std::string> &lines,
                    const std::string &given) {
    std::string key;
    switch (mode % 3) {
        case 0: {
            std::size_t entry = pick % kelo::ha::kConfKeys.size();
            key = std::string(kelo::ha::kConfKeys[entry]);
            if (static_cast<int>(entry) >= kelo::ha::kFirstIndexedKey) {
                key += std::to_string(index);
            }
            break;
        }
        case 1:
            if (!lines.empty()) {
                if (auto pair = ParsePair(lines[pick % lines.size()])) {
                    key = pair->key;
                }
            }
            break;
        default:
            key = fuzz::CString(given);
    }
    return key.empty() ? "host0" : key;
}

void CheckConfValue(const std::string &content, const std::vector<std::string> &lines,
                    const std::string &key) {
    fuzz::TextStream file(content);
    char value[kelo::ha::kValueSize] = {};
    const bool found = kelo::ha::ConfValueFrom(file.get(), key.c_str(), value);
    const auto expected = ModelConfValue(lines, key);
    FUZZ_CHECK(found == expected.has_value());
    if (found) {
        FUZZ_CHECK(*expected == value);
    } else {
        for (char c : value) {
            FUZZ_CHECK(c == '\0');
        }
    }
}

void CheckHostName(const std::string &content) {
    fuzz::TextStream file(content);
    char out[kelo::ha::kHostNameSize];
    std::memset(out, kCanary, sizeof out);
    const bool named = kelo::ha::HostNameFromOverride(file.get(), out);
    const std::string line = fuzz::CString(fuzz::FirstFgetsLine(content, sizeof out));
    FUZZ_CHECK(named == (!line.empty() && line[0] != '\n'));
    if (!named) {
        for (char c : out) {
            FUZZ_CHECK(static_cast<unsigned char>(c) == kCanary);
        }
        return;
    }
    FUZZ_CHECK(line == out);
    for (std::size_t i = line.size() + 1; i < sizeof out; ++i) {
        FUZZ_CHECK(static_cast<unsigned char>(out[i]) == kCanary);
    }
}

void CheckSerial(const std::string &content, std::size_t readSize, int outSize) {
    static const fuzz::MemoryFile source;
    source.Write(content);
    char text[kelo::kSerialTextSize];
    std::memset(text, kCanary, sizeof text);
    FUZZ_CHECK(kelo::ReadSerialFrom(source.fd(), readSize, text) == kelo::SerialRead::Ok);
    std::string expected = content.substr(0, std::min(readSize, kelo::kSerialTextSize));
    expected = fuzz::CString(expected.substr(0, kelo::kSerialLength));
    if (!expected.empty() && expected.back() == '\n') {
        expected.pop_back();
    }
    FUZZ_CHECK(expected == text);

    // A block of exactly outSize bytes, so that the sanitizer sees a write past it.
    std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(outSize)]);
    std::memset(out.get(), kCanary, static_cast<std::size_t>(outSize));
    TLIBCErrSet(ERR_NONE, "fuzz", 0);
    kelo::ha::CopySerial(text, out.get(), outSize);
    if (expected.size() < static_cast<std::size_t>(outSize)) {
        FUZZ_CHECK(expected == out.get());
        FUZZ_CHECK(TLIBCErrGet() == ERR_NONE);
        for (int i = static_cast<int>(expected.size()) + 1; i < outSize; ++i) {
            FUZZ_CHECK(static_cast<unsigned char>(out[i]) == kCanary);
        }
    } else {
        for (int i = 0; i < outSize; ++i) {
            FUZZ_CHECK(out[i] == '\0');
        }
        FUZZ_CHECK(TLIBCErrGet() == ERR_BAD_PARAMETERS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    const uint8_t pick = input.ConsumeIntegral<uint8_t>();
    const int index = input.ConsumeIntegralInRange<int>(0, kelo::ha::kLastIndex);
    const std::size_t readSize = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    const int outSize = input.ConsumeIntegralInRange<int>(1, 48);
    const std::string given = input.ConsumeRandomLengthString(48);
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::vector<std::string> lines = fuzz::Lines(content);

    CheckConfValue(content, lines, ConfKey(mode, pick, index, lines, given));
    CheckHostName(content);
    CheckSerial(content, readSize, outSize);
    return 0;
}
