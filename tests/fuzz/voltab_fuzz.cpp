// Fuzz target of the volume table reader: arbitrary table bytes and filter answers.
//
// Besides running the reader under the sanitizers (every entry released on every path, the
// leak check included), it checks the chain against a small model of the row format written
// from scratch here: the line pieces the line reader hands over, the six blank-separated
// columns, the location and container names, the 127-byte cut, the filter protocol (skip,
// keep and stop, abort) and the reverse file order. The mount point of every entry also goes
// through the volume path parsers.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/volumes/volume_internal.h"

namespace {

// The table lives in memory: a memory file reached through its descriptor's path, so each
// input costs no disk writes.
class MemoryTable {
  public:
    MemoryTable() : fd_(memfd_create("volumetab", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            perror("memfd_create");
            abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string &Path() const { return path_; }
    void Write(const std::string &content) const {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, content.data(), content.size(), 0) !=
                                          static_cast<ssize_t>(content.size())) {
            perror("volumetab");
            abort();
        }
    }

  private:
    int fd_;
    std::string path_;
};

const MemoryTable &Table() {
    static const MemoryTable table;
    return table;
}

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                \
        }                                                                           \
    } while (0)

// ---- A model of the table ---------------------------------------------------------------

struct Row {
    std::string device, mount;
    int status, task, container, location;
};

// The items the line reader makes of the content: pieces of at most 1023 bytes up to and
// including a line break, each cut at its first zero byte (the list holds C strings).
std::vector<std::string> Pieces(const std::string &content) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = start;
        while (end < content.size() && end - start < 1023) {
            if (content[end++] == '\n') {
                break;
            }
        }
        std::string piece = content.substr(start, end - start);
        pieces.push_back(piece.substr(0, piece.find('\0')));
        start = end;
    }
    return pieces;
}

std::vector<std::string> Columns(const std::string &line) {
    std::vector<std::string> columns;
    std::string current;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!current.empty()) {
                columns.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        columns.push_back(current);
    }
    return columns;
}

int Location(const std::string &text) {
    if (text == "loc-internal")
        return TLIB_VOL_LOC_INTERNAL;
    if (text == "loc-eunit")
        return TLIB_VOL_LOC_EUNIT;
    if (text == "loc-usb")
        return TLIB_VOL_LOC_USB;
    if (text == "loc-esata")
        return TLIB_VOL_LOC_ESATA;
    return 0;
}

int Container(const std::string &text) {
    if (text == "cnr-cross")
        return TLIB_VOL_CNR_CROSS;
    if (text == "cnr-internal")
        return TLIB_VOL_CNR_INTERNAL;
    if (text == "cnr-eunit")
        return TLIB_VOL_CNR_EUNIT;
    return TLIB_VOL_CNR_OTHER;
}

// ---- Filters ----------------------------------------------------------------------------

struct Script {
    std::vector<int> answers;
    std::size_t calls = 0;
};

int Answer(const Script &script, std::size_t call) {
    return call < script.answers.size() ? script.answers[call] : TLIB_VOLTAB_FILTER_KEEP;
}

int Scripted(const VolTabEntry *entry, void *argument) {
    CHECK(entry != nullptr);
    auto *script = static_cast<Script *>(argument);
    return Answer(*script, script->calls++);
}

struct Expected {
    int result = 0;
    std::vector<Row> chain;  // chain order
    bool badLocation = false;
    std::size_t calls = 0;
};

Expected Model(const std::string &content, const Script &script, std::optional<int> mask) {
    Expected expected;
    std::vector<Row> kept;
    for (const std::string &piece : Pieces(content)) {
        std::vector<std::string> columns = Columns(piece);
        if (columns.size() != 6) {
            continue;
        }
        Row row{columns[0].substr(0, 127),
                columns[1].substr(0, 127),
                columns[2] == "crashed" ? TLIB_VOL_STATUS_CRASHED : TLIB_VOL_STATUS_NORMAL,
                columns[3] == "building" ? TLIB_VOL_TASK_BUILDING : TLIB_VOL_TASK_NONE,
                Container(columns[5]),
                Location(columns[4])};
        if (row.location == 0) {
            expected.badLocation = true;
            continue;
        }
        int answer =
            mask ? ((row.location & *mask) == 0 ? TLIB_VOLTAB_FILTER_SKIP : TLIB_VOLTAB_FILTER_KEEP)
                 : Answer(script, expected.calls++);
        if (answer == TLIB_VOLTAB_FILTER_SKIP) {
            continue;
        }
        if (answer == TLIB_VOLTAB_FILTER_ABORT) {
            expected.result = -1;
            return expected;
        }
        kept.insert(kept.begin(), row);
        if (answer == TLIB_VOLTAB_FILTER_STOP) {
            break;
        }
    }
    expected.chain = kept;
    return expected;
}

// ---- The path parsers on what the table names -------------------------------------------

void CheckPathParsers(const char *mount) {
    TLIBVolumePath parsed{-7, -7};
    int result = TLIBCVolumePathParse(mount, &parsed);
    CHECK(result == 0 || result == 1);
    if (result == 1) {
        CHECK(std::strncmp(mount, "/volume", 7) == 0);
        CHECK(parsed.number >= 0);
    }
    TLIBVolumeRoot root{};
    std::memset(root.path, 'r', sizeof root.path);
    if (TLIBCVolumeRootPathParse(mount, &root) == 0) {
        CHECK(std::memchr(root.path, '\0', sizeof root.path) != nullptr);
        CHECK(std::strncmp(root.path, "/volume", 7) == 0);
        CHECK(root.type == TLIB_VOL_TYPE_INTERNAL || root.type == TLIB_VOL_TYPE_X ||
              root.type == TLIB_VOL_TYPE_USB || root.type == TLIB_VOL_TYPE_SATA ||
              root.type == TLIB_VOL_TYPE_GLUSTER);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setlogmask(LOG_MASK(LOG_EMERG));  // the reader logs every bad row; keep the host's log quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    Script script;
    const std::size_t answers = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < answers; ++i) {
        script.answers.push_back(input.ConsumeIntegralInRange<int>(-1, 4));
    }
    const std::string content = input.ConsumeRemainingBytesAsString();

    const std::string &path = Table().Path();
    Table().Write(content);
    // The filter: none (every entry kept), the location filter of the volume enumerations
    // with a mask, or the scripted answers.
    const int filterKind = mode % 3;
    std::optional<int> mask;
    if (filterKind == 1) {
        mask = (mode >> 2) & 0x0f;
    }
    int maskValue = mask.value_or(0);
    const TLIBVolTabFilter location{kelo::LocationFilter, &maskValue};
    const TLIBVolTabFilter scripted{Scripted, &script};
    const TLIBVolTabFilter *filter = filterKind == 0   ? nullptr
                                     : filterKind == 1 ? &location
                                                       : &scripted;
    const Expected expected = Model(content, filterKind == 0 ? Script{} : script, mask);

    TLIBCErrSet(0, "", 0);
    VolTabEntry sentinel{};
    VolTabEntry *entries = &sentinel;
    int result = kelo::ReadVolumeTable(path.c_str(), &entries, filter);
    CHECK(result == expected.result);
    if (filterKind == 2) {
        CHECK(script.calls == expected.calls);
    }
    // A bad location is the one row failure that leaves a code.
    CHECK(TLIBCErrGet() == (expected.badLocation ? ERR_VOLTAB : 0));
    if (result == -1) {
        CHECK(entries == &sentinel);  // aborted: what was built is released, nothing handed over
        return 0;
    }
    std::size_t i = 0;
    for (const VolTabEntry *e = entries; e != nullptr; e = e->next, ++i) {
        CHECK(i < expected.chain.size());
        const Row &row = expected.chain[i];
        CHECK(row.device == e->devicePath);
        CHECK(row.mount == e->mountPoint);
        CHECK(row.status == e->status);
        CHECK(row.task == e->task);
        CHECK(row.container == e->containerType);
        CHECK(row.location == e->location);
        CheckPathParsers(e->mountPoint);
    }
    CHECK(i == expected.chain.size());
    TLIBCVolumeTableFree(entries);
    return 0;
}
