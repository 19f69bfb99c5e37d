// Fuzz target of the checksum list's reader in process: arbitrary list content over a fixed
// set of files whose facts the target makes up, so that neither the scratch file nor the
// checksum tool is needed (checksum_list_fuzz runs the whole verifier in an appliance).
//
// Beyond not crashing, the verdict is checked against a model of the list written from
// scratch here: lines as a 512-byte line buffer takes them, an empty line or one that starts
// with a zero byte refused, a trailer ("#Kelocksum SIZE POSITION SUM", blank-separated) that
// ends the list and must match the totals of the entries before it, five blank-separated
// fields an entry (at most 15 bytes a number, 255 the name), numbers read up to their first
// non-digit, the sample's sum and size and the tool's checksum and size to match. The files
// are examined in the list's order, each entry once, none after the first failure.
//
// One input in 1024 (by a hash of its bytes, so that a replay repeats it) is a long list: its
// first line is repeated up to 16384 times (512 KiB at most), as hostile lists are. They are
// made rare, not chosen by a byte of the input: each costs as much as thousands of short
// ones, and a long list reaches new loop counts, which would fill the corpus with them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "fuzz_support.h"
#include "updater/boot/checksum.h"
#include "updater/boot/cksum_list.h"

namespace {

constexpr std::size_t kLineBuffer = 512;
constexpr std::size_t kNumberMax = 15;
constexpr std::size_t kNameMax = 255;
constexpr std::uint32_t kRepeatOneIn = 1024;
constexpr std::size_t kRepeatTimes = 16384;
constexpr std::size_t kRepeatBytes = 512 * 1024;

// ---- The files -----------------------------------------------------------------------------

struct Outcome {
    int code = 0;
    cksum::FileFacts facts;
};

// What each name of the directory gives, as the verifier would find it: a kernel image whose
// sample depends on the position, files with fixed samples (as empty files and FIFOs have),
// a link whose sample is its offset, and names that fail. Anything else is not there.
Outcome Examine(std::string_view name, long position) {
    Outcome o;
    if (name == "zImage") {
        constexpr long kSize = 12;
        o.facts = {"4021175513 12 /boot/zImage\n", (position * 31) % 1021, kSize};
        o.code = position < kSize ? CKSUM_ERR_OFFSET : 0;
    } else if (name == "empty") {
        o.facts = {"4294967295 0 /boot/empty\n", 2767, 0};
    } else if (name == "fifo") {
        o.facts = {"0 0\n", 1824, 0};
    } else if (name == "link") {
        constexpr long kSize = 7;
        o.facts = {"0 7\n", position - kSize, kSize};
        o.code = position < kSize ? CKSUM_ERR_OFFSET : 0;
    } else if (name == "unreadable") {
        o.code = ERR_READ_FAILED;
    } else if (name == "gone") {
        o.code = ERR_STAT_FAILED;
    } else {
        o.code = CKSUM_ERR_MISMATCH;  // missing, or resolving outside the directory
    }
    return o;
}

class MadeUpFiles final : public cksum::ListFiles {
  public:
    int Examine(std::string_view name, long listedPosition, cksum::FileFacts *facts) override {
        examined.emplace_back(name);
        Outcome o = ::Examine(name, listedPosition);
        *facts = o.facts;
        return o.code;
    }
    std::vector<std::string> examined;
};

// ---- A model of the list -------------------------------------------------------------------

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Blank-separated fields up to the line break.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    std::string text = line.substr(0, line.find('\n'));
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) {
            ++i;
        }
        fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

// The leading digits' value; fields of at most 15 bytes cannot overflow it.
long LeadingNumber(const std::string &field) {
    long value = 0;
    for (std::size_t i = 0; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
    }
    return value;
}

// Totals in a wider type, so that the model knows them exactly however long the list.
struct Totals {
    __int128 size = 0, position = 0, sum = 0;
};

struct Model {
    int code = CKSUM_ERR_MISMATCH;
    std::vector<std::string> examined;
};

bool TooLong(const std::vector<std::string> &fields, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].size() > (i == 2 ? kNameMax : kNumberMax)) {
            return true;
        }
    }
    return false;
}

int ModelEntry(const std::string &line, Totals *totals, Model *model) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 5 || TooLong(f, 5)) {
        return CKSUM_ERR_MISMATCH;
    }
    const long position = LeadingNumber(f[3]);
    model->examined.push_back(f[2]);
    Outcome o = Examine(f[2], position);
    if (o.code != 0) {
        return o.code;
    }
    if (o.facts.sampleSum != LeadingNumber(f[4]) || o.facts.sampleSize != LeadingNumber(f[1])) {
        return CKSUM_ERR_MISMATCH;
    }
    totals->position += position;
    totals->sum += o.facts.sampleSum;
    totals->size += o.facts.sampleSize;
    std::string tool = o.facts.toolOutput.substr(0, o.facts.toolOutput.find('\n'));
    std::vector<std::string> t = Fields(tool.substr(0, kLineBuffer - 1));
    if (t.size() < 2 || TooLong(t, 2) || t[0] != f[0] || t[1] != f[1]) {
        return CKSUM_ERR_MISMATCH;
    }
    return 0;
}

int ModelTrailer(const std::string &line, const Totals &totals, bool verified) {
    std::vector<std::string> f = Fields(line.substr(1));
    if (f.size() < 4 || f[0] != "Kelocksum" || f[1].size() > kNumberMax ||
        f[2].size() > kNumberMax || f[3].size() > kNumberMax) {
        return CKSUM_ERR_MISMATCH;
    }
    bool equal = LeadingNumber(f[1]) == totals.size && LeadingNumber(f[2]) == totals.position &&
                 LeadingNumber(f[3]) == totals.sum;
    return equal && verified ? 0 : CKSUM_ERR_MISMATCH;
}

Model Expected(const std::string &list) {
    Model model;
    Totals totals;
    bool verified = false;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        end = std::min({end == std::string::npos ? list.size() : end + 1, start + kLineBuffer - 1});
        std::string piece = list.substr(start, end - start);
        start = end;
        const std::string line = fuzz::CString(piece);
        if (line.empty() || line[0] == '\n') {
            model.code = CKSUM_ERR_MISMATCH;
            return model;
        }
        if (line[0] == '#') {
            model.code = ModelTrailer(line, totals, verified);
            return model;
        }
        if (int code = ModelEntry(line, &totals, &model); code != 0) {
            model.code = code;
            return model;
        }
        verified = true;
    }
    model.code = verified ? 0 : CKSUM_ERR_MISMATCH;
    return model;
}

// FNV-1a.
std::uint32_t Hash(const uint8_t *data, std::size_t size) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

std::string Expand(const uint8_t *data, std::size_t size) {
    std::string list(reinterpret_cast<const char *>(data), size);
    if (Hash(data, size) % kRepeatOneIn != 0) {
        return list;
    }
    const std::size_t lineEnd = list.find('\n');
    const std::string first = lineEnd == std::string::npos ? list : list.substr(0, lineEnd + 1);
    if (first.empty()) {
        return list;
    }
    const std::size_t times = std::min(kRepeatTimes, kRepeatBytes / first.size());
    std::string repeated;
    repeated.reserve(first.size() * times + list.size());
    for (std::size_t i = 1; i < times; ++i) {
        repeated += first;
    }
    return repeated + list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string list = Expand(data, size);
    fuzz::TextStream stream(list);
    MadeUpFiles files;
    const int code = cksum::CheckList(stream.get(), files);
    const Model expected = Expected(list);
    FUZZ_CHECK(code == expected.code);
    FUZZ_CHECK(files.examined == expected.examined);
    return 0;
}
