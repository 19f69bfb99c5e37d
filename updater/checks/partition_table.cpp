#include "updater/checks/partition_table.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/owners.h"

namespace {

constexpr std::size_t kArgSize = 64;
constexpr int kLineSize = 256;  // 255 bytes of the line and its end
constexpr std::string_view kDevPrefix = "/dev/";
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBootFlag = "*";
constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

using partition_table::Fields;

// The next word of *rest, which then points just past it; empty at the end of the text.
std::string_view NextWord(std::string_view *rest) {
    std::size_t begin = rest->find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
        *rest = {};
        return {};
    }
    std::size_t end = rest->find_first_of(kBlanks, begin);
    std::string_view word = rest->substr(begin, end == std::string_view::npos ? end : end - begin);
    rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
    return word;
}

// A whole word as a number of the base; a word with anything else in it is no number. The
// digits are checked here: strtoull alone would also take leading white space other than the
// blanks (a form feed), a sign behind it, and "0x" before a hexadecimal number.
bool ToNumber(std::string_view word, int base, std::uint64_t *value) {
    char text[kLineSize];
    std::string_view digits = base == 16 ? kHexDigits : kDecimalDigits;
    if (word.empty() || word.size() >= sizeof text ||
        word.find_first_not_of(digits) != std::string_view::npos) {
        return false;
    }
    memcpy(text, word.data(), word.size());
    text[word.size()] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(text, &end, base);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = number;
    return true;
}

// "DEVICE [*] START END SECTORS ID DESCRIPTION...": the tool prints a boot-flag column after
// the device name of a bootable partition, and the words after it keep their positions only
// when that lone "*" is passed over too. A line that begins with a blank has no device name.
bool ParseLine(std::string_view line, Fields *out) {
    std::string_view rest = line;
    if (!rest.empty() && kBlanks.find(rest.front()) == std::string_view::npos) {
        NextWord(&rest);
    }
    std::string_view probe = rest;
    if (NextWord(&probe) == kBootFlag) {
        rest = probe;
    }
    std::string_view start = NextWord(&rest);
    NextWord(&rest);  // the end sector
    std::string_view size = NextWord(&rest);
    std::string_view id = NextWord(&rest);
    // The type's description follows the id; a line that ends at the id is not the tool's.
    if (id.empty() || rest.empty() || kBlanks.find(rest.front()) == std::string_view::npos) {
        return false;
    }
    std::uint64_t sectors = 0;
    if (!ToNumber(start, 10, &out->start) || !ToNumber(size, 10, &sectors) ||
        sectors > static_cast<std::uint64_t>(LONG_MAX) || !ToNumber(id, 16, &out->id)) {
        return false;
    }
    out->size = static_cast<long>(sectors);
    return true;
}

}  // namespace

namespace partition_table {

bool ReadFirstLine(FILE *output, Fields *out) {
    char line[kLineSize];
    if (TLIBCProcFgets(line, sizeof line, output) == nullptr) {
        return false;
    }
    return ParseLine(line, out);
}

}  // namespace partition_table

long RCPartitionConfigs(int partition, const char *disk, std::uint64_t *start, std::uint64_t *id) {
    if (partition <= 0 || disk == nullptr) {
        return -1;
    }
    std::string_view name = disk;
    if (name.starts_with(kDevPrefix)) {
        name.remove_prefix(kDevPrefix.size());
    }
    char number[kArgSize];
    char device[kArgSize];
    snprintf(number, sizeof number, "-N%d", partition);
    snprintf(device, sizeof device, "/dev/%.*s", static_cast<int>(name.size()), name.data());
    kelo::UniquePipe pipe(
        TLIBCProcPopen(kPartitionTool, "re", "-l", "-uS", number, device, nullptr));
    if (!pipe) {
        return -1;
    }
    Fields fields;
    if (!partition_table::ReadFirstLine(pipe.get(), &fields)) {
        return -1;
    }
    (void)pipe.close();
    if (start != nullptr) {
        *start = fields.start;
    }
    if (id != nullptr) {
        *id = fields.id;
    }
    return fields.size;
}
