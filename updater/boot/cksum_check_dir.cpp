// The directory verifier: every entry of checksum.kelo must match the file it names, by the
// checksum tool's output and by the sample of its bytes; an optional trailer must match the
// totals of the entries before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/base/scratch_dir.h"
#include "updater/boot/checksum.h"
#include "updater/boot/cksum_list.h"

namespace {

constexpr std::size_t kLineSize = 512;
constexpr std::size_t kNumberMax = 15;
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTrailerKeyword = "Kelocksum";
// The error state names its source file without the extension, as the core library's do.
constexpr const char kErrStateFile[] = "cksum_check_dir";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits a line into fields separated by runs of blanks; the line ends at a line feed or NUL.
class Fields {
  public:
    explicit Fields(const char *line) : cursor_(line) {}
    bool Next(std::string_view *field) {
        while (IsBlank(*cursor_)) {
            ++cursor_;
        }
        if (*cursor_ == '\0' || *cursor_ == '\n') {
            return false;
        }
        const char *start = cursor_;
        while (*cursor_ != '\0' && *cursor_ != '\n' && !IsBlank(*cursor_)) {
            ++cursor_;
        }
        *field = std::string_view(start, static_cast<std::size_t>(cursor_ - start));
        return true;
    }

  private:
    const char *cursor_;
};

// A decimal number that stops at the first non-digit (fields hold at most 15 digits).
long ToNumber(std::string_view text) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

struct Totals {
    long size = 0, position = 0, sum = 0;
};

int CheckTrailer(const char *line, const Totals &totals, bool verified) {
    Fields fields(line + 1);
    std::string_view keyword, size, position, sum;
    if (!fields.Next(&keyword) || keyword != kTrailerKeyword || !fields.Next(&size) ||
        !fields.Next(&position) || !fields.Next(&sum)) {
        return CKSUM_ERR_MISMATCH;
    }
    if (size.size() > kNumberMax || position.size() > kNumberMax || sum.size() > kNumberMax) {
        return CKSUM_ERR_MISMATCH;
    }
    bool equal = ToNumber(size) == totals.size && ToNumber(position) == totals.position &&
                 ToNumber(sum) == totals.sum;
    return equal && verified ? 0 : CKSUM_ERR_MISMATCH;
}

// True when path lies inside dir, judged on whole path components.
bool Inside(const std::string &path, const std::string &dir) {
    if (dir == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The checksum tool's output for file, also written to the scratch file: 0 or an error code.
int WriteToolOutput(const std::string &file, const struct stat &st, std::string *text) {
    // Made afresh in the run's own directory, where nobody else can plant the name.
    const std::string path = UPDTScratchPath(kChecksumScratchName);
    if (path.empty()) {
        return ERR_SYSCALL_FAILED;
    }
    unlink(path.c_str());
    kelo::UniqueFd scratch(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!scratch) {
        return ERR_SYSCALL_FAILED;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        *text = "0 0\n";
    } else if (S_ISLNK(st.st_mode)) {
        *text = "0 " + std::to_string(static_cast<long>(st.st_size)) + "\n";
    } else if (UPDTRunCommand({kChecksumTool, "-o", "3", file}, text, CommandLog::None) != 0) {
        // The verifier's callers report the failure.
        return ERR_SYSCALL_FAILED;
    }
    if (write(scratch.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
        return ERR_WRITE_FAILED;
    }
    return scratch.close() == 0 ? 0 : ERR_WRITE_FAILED;
}

// The tool's first output line must begin with the entry's checksum and size. It is the text
// this run wrote, not the scratch file read back: another verification running at the same
// time (the recovery check takes no boot-media lock) rewrites that file.
int CompareToolOutput(const std::string &toolOutput, std::string_view checksum,
                      std::string_view size) {
    // The line as a 512-byte line buffer takes it.
    std::string line = toolOutput.substr(0, toolOutput.find('\n'));
    line.resize(std::min(line.size(), kLineSize - 1));
    if (line.empty()) {
        return CKSUM_ERR_MISMATCH;
    }
    Fields fields(line.c_str());
    std::string_view toolChecksum, toolSize;
    if (!fields.Next(&toolChecksum) || !fields.Next(&toolSize) ||
        toolChecksum.size() > kNumberMax || toolSize.size() > kNumberMax) {
        return CKSUM_ERR_MISMATCH;
    }
    return toolChecksum == checksum && toolSize == size ? 0 : CKSUM_ERR_MISMATCH;
}

// The files of the directory the list lies in.
class DirFiles final : public cksum::ListFiles {
  public:
    explicit DirFiles(const char *dir) : dir_(dir) {}

    int Examine(std::string_view name, long listedPosition, cksum::FileFacts *facts) override {
        std::string file = std::string(dir_) + "/" + std::string(name);
        char dirReal[PATH_MAX], fileReal[PATH_MAX];
        if (realpath(dir_, dirReal) == nullptr || realpath(file.c_str(), fileReal) == nullptr) {
            // The line prints the error state: make it tell this failure, as the core library
            // tells a path that does not exist from other failed system calls.
            TLIBCErrSet(errno == ENOENT ? ERR_NOT_EXIST : ERR_SYSCALL_FAILED, kErrStateFile,
                        __LINE__);
            UPDT_LOG_ERR("Failed to get realpath[0x%04X %s:%d]", UPDT_ERR_STATE);
            return CKSUM_ERR_MISMATCH;
        }
        if (!Inside(fileReal, dirReal)) {
            UPDT_LOG_ERR("Realpath is not compatible with input path");
            return CKSUM_ERR_MISMATCH;
        }
        struct stat st {};
        if (lstat(file.c_str(), &st) != 0) {
            return ERR_STAT_FAILED;
        }
        if (int rc = WriteToolOutput(file, st, &facts->toolOutput); rc != 0) {
            return rc;
        }
        long samplePosition = listedPosition;
        return CksumFileSample(file.c_str(), &samplePosition, &facts->sampleSum,
                               &facts->sampleSize);
    }

  private:
    const char *dir_;
};

int CheckEntry(const char *line, cksum::ListFiles &files, Totals *totals) {
    Fields fields(line);
    std::array<std::string_view, 5> f;
    for (auto &field : f) {
        if (!fields.Next(&field)) {
            return CKSUM_ERR_MISMATCH;
        }
    }
    const auto &[checksum, size, name, position, sum] = f;
    if (checksum.size() > kNumberMax || size.size() > kNumberMax || name.size() > kNameMax ||
        position.size() > kNumberMax || sum.size() > kNumberMax) {
        return CKSUM_ERR_MISMATCH;
    }
    long listedPosition = ToNumber(position);
    cksum::FileFacts facts;
    if (int rc = files.Examine(name, listedPosition, &facts); rc != 0) {
        return rc;
    }
    totals->position += listedPosition;
    if (facts.sampleSum != ToNumber(sum) || facts.sampleSize != ToNumber(size)) {
        return CKSUM_ERR_MISMATCH;
    }
    totals->sum += facts.sampleSum;
    totals->size += facts.sampleSize;
    return CompareToolOutput(facts.toolOutput, checksum, size);
}

}  // namespace

namespace cksum {

int CheckList(FILE *list, ListFiles &files) {
    Totals totals;
    bool verified = false;
    char line[kLineSize];
    for (;;) {
        if (fgets(line, sizeof line, list) == nullptr) {
            return verified ? 0 : CKSUM_ERR_MISMATCH;
        }
        if (line[0] == '\n' || line[0] == '\0') {
            return CKSUM_ERR_MISMATCH;
        }
        if (line[0] == '#') {
            return CheckTrailer(line, totals, verified);
        }
        if (int rc = CheckEntry(line, files, &totals); rc != 0) {
            return rc;
        }
        if (feof(list)) {
            return 0;
        }
        verified = true;
    }
}

}  // namespace cksum

int CksumCheckDir(const char *dir) {
    if (dir == nullptr || *dir == '\0') {
        return CKSUM_ERR_NO_DIR;
    }
    std::string listPath = std::string(dir) + "/" + kChecksumListName;
    kelo::UniqueFile list(fopen(listPath.c_str(), "re"));
    if (!list) {
        return ERR_OPEN_FAILED;
    }
    DirFiles files(dir);
    return cksum::CheckList(list.get(), files);
}
