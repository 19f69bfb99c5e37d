#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/own_file.h"
#include "updater/base/run_command.h"
#include "updater/boot/checksum.h"

namespace {

constexpr std::size_t kPartSize = 256;
constexpr mode_t kListMode = 0666;

// Returns to the directory that was current when it was made.
class ReturnToDirectory {
  public:
    ReturnToDirectory() : fd_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (getcwd(path_, sizeof path_) == nullptr) {
            fd_.reset();
        }
    }
    bool Valid() const { return static_cast<bool>(fd_); }
    bool Return() { return fchdir(fd_.get()) == 0; }
    const char *Path() const { return path_; }

  private:
    kelo::UniqueFd fd_;
    char path_[PATH_MAX] = {};
};

// The checksum tool's last output line for name, without its line end; empty on failure.
std::string ToolLine(const char *name) {
    std::vector<std::string> lines;
    // The caller reports a failure in its own words.
    if (UPDTRunCommand({kChecksumTool, "-o", "3", name}, &lines, CommandLog::None) != 0 ||
        lines.empty()) {
        return {};
    }
    std::string last = lines.back();
    while (!last.empty() && last.back() == '\r') {
        last.pop_back();
    }
    return last;
}

// dir and base name of path, or false (logged) when a part is too long for the list.
bool SplitPath(const char *path, std::string *dir, std::string *base) {
    std::string whole = path != nullptr ? path : "";
    std::size_t slash = whole.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    *base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    // A part cut to fit would name another file: refuse it instead.
    if (dir->size() >= kPartSize || base->size() >= kPartSize || base->empty()) {
        errno = ENAMETOOLONG;
        UPDT_LOG_ERR("Failed to strdup [%m]");
        return false;
    }
    return true;
}

}  // namespace

bool UPDTChecksumEntry(const char *path, const char *finalName, ChecksumEntry *entry) {
    ReturnToDirectory home;
    if (!home.Valid()) {
        UPDT_LOG_ERR("Failed to getcwd [%m]");
        return false;
    }
    std::string dir, base, finalDir, finalBase;
    if (!SplitPath(path, &dir, &base) || !SplitPath(finalName, &finalDir, &finalBase)) {
        return false;
    }
    // The tool runs on the base name in the file's directory, as the list names it.
    if (chdir(dir.c_str()) != 0) {
        UPDT_LOG_ERR("Failed to chdir [%m]");
        return false;
    }
    bool done = false;
    if (!TLIBCFileIsRegular(base.c_str())) {
        UPDT_LOG_ERR("%s not exists!", base.c_str());
    } else if (std::string toolLine = ToolLine(base.c_str()); toolLine.empty()) {
        UPDT_LOG_ERR("cksum popen failed!");
    } else if (CksumFileSample(base.c_str(), &entry->position, &entry->sum, &entry->size) != 0) {
        UPDT_LOG_ERR("Failed to calculate checksum of %s", base.c_str());
    } else if (base != finalBase && (toolLine.size() <= base.size() ||
                                     toolLine.compare(toolLine.size() - base.size() - 1,
                                                      std::string::npos, " " + base) != 0)) {
        // The tool ends its line with the name it was given: any other line cannot be
        // given the final name.
        UPDT_LOG_ERR("cksum line for %s does not end with its name", base.c_str());
    } else {
        // The tool's line as it prints it for the final name, which the file takes next.
        entry->toolLine = toolLine.substr(0, toolLine.size() - base.size()) + finalBase;
        done = true;
    }
    if (!home.Return()) {
        UPDT_LOG_ERR("Failed to chdir back to %s [%m]", home.Path());
        return false;
    }
    return done;
}

int UPDTWriteChecksumEntry(const char *dir, const ChecksumEntry &entry) {
    std::string listPath = std::string(dir) + "/" + kChecksumListName;
    // The list sits on the volume, where a name may be planted: nothing standing there is
    // written through; the mode is a new file's, as it always was.
    kelo::UniqueFd fd = UPDTRewriteRootsOwnFile(listPath, kListMode);
    kelo::UniqueFile list(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!list) {
        UPDT_LOG_ERR("Failed to open file %s", listPath.c_str());
        return 0;
    }
    (void)fd.release();  // the stream closes it from here
    std::string line = entry.toolLine + " " + std::to_string(entry.size + entry.position) + " " +
                       std::to_string(entry.sum) + "\n";
    // A list cut short or lost at the close would fail the verification at the next boot: it
    // is no list.
    if (fwrite(line.data(), 1, line.size(), list.get()) != line.size() || list.close() != 0) {
        UPDT_LOG_ERR("writing unequal bytes to file");
        return 0;
    }
    return 1;
}

int UPDTWriteChecksumList(const char *path) {
    ChecksumEntry entry;
    if (!UPDTChecksumEntry(path, path, &entry)) {
        return 0;
    }
    std::string dir, base;
    if (!SplitPath(path, &dir, &base) || UPDTWriteChecksumEntry(dir.c_str(), entry) != 1) {
        return 0;
    }
    UPDT_LOG_ERR("checksum of %s is written", base.c_str());
    return 1;
}
