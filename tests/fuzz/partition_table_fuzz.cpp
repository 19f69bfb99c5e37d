// Fuzz target of the partition table reader: arbitrary output of the partitioning tool.
//
// Beyond not crashing, the reading is checked against a model of the tool's line written
// from scratch here: the first line as a 256-byte line buffer takes it, words between blanks
// (space and tab), a device name unless the line begins with a blank, a lone "*" for the boot
// flag, then start, end, size and id, and a blank behind the id before the description. A
// number is a whole word of digits of its base (decimal, the id hexadecimal) whose value
// fits; the size also fits a long.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater/checks/partition_table.h"

namespace {

constexpr std::size_t kLineBuffer = 256;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

struct Word {
    std::string text;
    std::size_t end;  // the offset just past it
};

std::vector<Word> Words(const std::string &line) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) {
            ++i;
        }
        words.push_back({line.substr(start, i - start), i});
    }
    return words;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

std::optional<std::uint64_t> Number(const std::string &word, int base) {
    if (word.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : word) {
        int digit = DigitValue(c);
        if (digit >= base || value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) /
                                         static_cast<std::uint64_t>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<partition_table::Fields> Model(const std::string &output) {
    const std::string line = fuzz::CString(fuzz::FirstFgetsLine(output, kLineBuffer));
    const std::vector<Word> words = Words(line);
    std::size_t next = !line.empty() && !IsBlank(line[0]) ? 1 : 0;  // past the device name
    if (next < words.size() && words[next].text == "*") {
        ++next;
    }
    if (words.size() < next + 4) {
        return std::nullopt;
    }
    const Word &id = words[next + 3];
    if (id.end >= line.size() || !IsBlank(line[id.end])) {
        return std::nullopt;
    }
    auto start = Number(words[next].text, 10);
    auto size = Number(words[next + 2].text, 10);
    auto type = Number(id.text, 16);
    if (!start || !size || *size > static_cast<std::uint64_t>(LONG_MAX) || !type) {
        return std::nullopt;
    }
    return partition_table::Fields{*start, static_cast<long>(*size), *type};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string output(reinterpret_cast<const char *>(data), size);
    fuzz::TextStream stream(output);
    partition_table::Fields fields;
    const bool read = partition_table::ReadFirstLine(stream.get(), &fields);
    const auto expected = Model(output);
    FUZZ_CHECK(read == expected.has_value());
    if (read) {
        FUZZ_CHECK(fields.start == expected->start);
        FUZZ_CHECK(fields.size == expected->size);
        FUZZ_CHECK(fields.id == expected->id);
    }
    return 0;
}
