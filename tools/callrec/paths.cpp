// The paths of descriptors and of names relative to a directory, and which of them matter.
#include "tools/callrec/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "updater/boot/boot_media.h"

namespace callrec {

// readlink writes no terminator, so one byte of target is held back for it; size must be at least
// 1. A longer path is cut without a sign, and a failed readlink gives "".
void DescriptorPath(int fd, char *target, std::size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, size - 1);
    target[n < 0 ? 0 : n] = '\0';
}

void Absolute(int dirfd, const char *path, char *out, std::size_t size) {
    if (path == nullptr) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) {
            base[0] = '\0';
        }
    } else {
        DescriptorPath(dirfd, base, sizeof base);
    }
    // With no base to be had, "a" becomes "/a"; a ".." in path stays as it is.
    snprintf(out, size, "%s/%s", base, path);
}

// Plain prefixes: "/volume1/a" matches by its first 7 bytes.
bool Watched(const char *path) {
    return strncmp(path, kBootMountPoint, sizeof kBootMountPoint - 1) == 0 ||
           strncmp(path, "/volume", 7) == 0;
}

}  // namespace callrec
