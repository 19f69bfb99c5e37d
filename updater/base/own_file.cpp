#include "updater/base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

kelo::UniqueFd UPDTOpenRootsOwnFile(const char *path, mode_t mode) {
    // Non-blocking, so a FIFO at the name cannot hold the open up.
    kelo::UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        st.st_nlink == 1) {
        return fd;
    }
    fd.reset();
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
