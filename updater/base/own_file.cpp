#include "updater/base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "updater/base/planted_name.h"

namespace {

// A planted name that comes back while the file is made is moved aside again, a few times.
constexpr int kCreateAttempts = 3;

// The file at path, not through a link and without waiting on a FIFO, when it is root's own
// regular file with no other name (O_NONBLOCK changes nothing for a regular file).
kelo::UniqueFd OpenIfRootsOwn(const char *path, int access) {
    kelo::UniqueFd fd(open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        st.st_nlink == 1) {
        return fd;
    }
    return {};
}

}  // namespace

kelo::UniqueFd UPDTOpenRootsOwnFile(const char *path, mode_t mode) {
    kelo::UniqueFd fd = OpenIfRootsOwn(path, O_RDWR);
    if (fd) {
        return fd;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        // A directory at the name goes when it is empty; one that is not stays, and the
        // caller goes without its file.
        if (errno != EISDIR || rmdir(path) != 0) {
            return {};
        }
    }
    fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // The readers of these files are other programs: the caller's umask must not take their
    // access away.
    if (fd && fchmod(fd.get(), mode) != 0) {
        fd.reset();
        unlink(path);
    }
    return fd;
}

kelo::UniqueFd UPDTRewriteRootsOwnFile(const std::string &path, mode_t mode) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (kelo::UniqueFd fd = OpenIfRootsOwn(path.c_str(), O_WRONLY); fd) {
            return ftruncate(fd.get(), 0) == 0 ? std::move(fd) : kelo::UniqueFd();
        }
        if (!UPDTMoveAsidePlanted(path, OwnKind::File)) {
            return {};
        }
        kelo::UniqueFd fd(
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    return {};
}
