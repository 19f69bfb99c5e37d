#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/boot/checksum.h"

namespace {

constexpr std::size_t kPartSize = 256;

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

}  // namespace

int UPDTWriteChecksumList(const char *path) {
    ReturnToDirectory home;
    if (!home.Valid()) {
        UPDT_LOG_ERR("Failed to getcwd [%m]");
        return 0;
    }
    std::string whole = path != nullptr ? path : "";
    std::size_t slash = whole.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    // A part cut to fit would name another file: refuse it instead.
    if (dir.size() >= kPartSize || base.size() >= kPartSize || base.empty()) {
        errno = ENAMETOOLONG;
        UPDT_LOG_ERR("Failed to strdup [%m]");
        return 0;
    }
    if (chdir(dir.c_str()) != 0) {
        UPDT_LOG_ERR("Failed to chdir [%m]");
        return 0;
    }
    int written = 0;
    if (!TLIBCFileIsRegular(base.c_str())) {
        UPDT_LOG_ERR("%s not exists!", base.c_str());
    } else if (std::string toolLine = ToolLine(base.c_str()); toolLine.empty()) {
        UPDT_LOG_ERR("cksum popen failed!");
    } else {
        long position = -1, sum = 0, size = 0;
        if (CksumFileSample(base.c_str(), &position, &sum, &size) != 0) {
            UPDT_LOG_ERR("Failed to calculate checksum of %s", base.c_str());
        } else {
            std::string listPath = dir + "/" + kChecksumListName;
            kelo::UniqueFile list(fopen(kChecksumListName, "we"));
            if (!list) {
                UPDT_LOG_ERR("Failed to open file %s", listPath.c_str());
            } else {
                std::string entry = toolLine + " " + std::to_string(size + position) + " " +
                                    std::to_string(sum) + "\n";
                // A list cut short or lost at the close would fail the verification at the
                // next boot: it is no list.
                if (fwrite(entry.data(), 1, entry.size(), list.get()) != entry.size() ||
                    list.close() != 0) {
                    UPDT_LOG_ERR("writing unequal bytes to file");
                } else {
                    written = 1;
                }
            }
        }
    }
    if (!home.Return()) {
        UPDT_LOG_ERR("Failed to chdir back to %s [%m]", home.Path());
        return 0;
    }
    if (written) {
        UPDT_LOG_ERR("checksum of %s is written", base.c_str());
    }
    return written;
}
