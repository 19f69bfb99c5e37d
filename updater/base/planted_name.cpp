#include "updater/base/planted_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updater/base/log.h"

namespace {

constexpr int kAsideAttempts = 100;

}  // namespace

bool UPDTIsRootsOwn(const std::string &path, OwnKind kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != 0) {
        return false;
    }
    return kind == OwnKind::Directory ? S_ISDIR(st.st_mode)
                                      : S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool UPDTMoveAsidePlanted(const std::string &path, OwnKind kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || UPDTIsRootsOwn(path, kind)) {
        return true;
    }
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        const std::string aside =
            path + ".planted." + std::to_string(getpid()) + "." + std::to_string(attempt);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            UPDT_LOG_ERR("%s is not %s of root's: moved aside to %s", path.c_str(),
                         kind == OwnKind::Directory ? "a directory" : "a file", aside.c_str());
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    UPDT_LOG_ERR("%s is not %s of root's and cannot be moved aside [%m]", path.c_str(),
                 kind == OwnKind::Directory ? "a directory" : "a file");
    return false;
}
