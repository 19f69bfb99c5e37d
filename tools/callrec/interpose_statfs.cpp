// statfs and fstatfs: a file on the device the test names (CALL_RECORDER_VFAT) is told to be on
// vfat, whatever its partition holds, so that the program takes the way it takes on vfat on a
// kernel that has none.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "tools/callrec/interpose.h"
#include "tools/callrec/settings.h"

using callrec::g_child;
using callrec::g_vfatDevice;
using callrec::Next;

namespace {

// Whether a file of device dev lies on the named partition: the block device's own number.
bool OnVfatDevice(dev_t dev) {
    if (g_child || g_vfatDevice[0] == '\0') {
        return false;
    }
    struct stat device {};
    return stat(g_vfatDevice, &device) == 0 && S_ISBLK(device.st_mode) && device.st_rdev == dev;
}

template <typename Buffer>
void TellVfat(int result, bool statted, const struct stat &file, Buffer *buf) {
    if (result == 0 && statted && OnVfatDevice(file.st_dev)) {
        buf->f_type = MSDOS_SUPER_MAGIC;
    }
}

template <typename Buffer>
int StatfsOfPath(const char *name, const char *path, Buffer *buf) {
    static auto real = Next<int (*)(const char *, Buffer *)>(name);
    int result = real(path, buf);
    const int saved = errno;
    struct stat file {};
    TellVfat(result, result == 0 && stat(path, &file) == 0, file, buf);
    errno = saved;
    return result;
}

template <typename Buffer>
int StatfsOfFd(const char *name, int fd, Buffer *buf) {
    static auto real = Next<int (*)(int, Buffer *)>(name);
    int result = real(fd, buf);
    const int saved = errno;
    struct stat file {};
    TellVfat(result, result == 0 && fstat(fd, &file) == 0, file, buf);
    errno = saved;
    return result;
}

}  // namespace

extern "C" {

CALLREC_EXPORT int statfs(const char *path, struct statfs *buf) {
    return StatfsOfPath("statfs", path, buf);
}

CALLREC_EXPORT int statfs64(const char *path, struct statfs64 *buf) {
    return StatfsOfPath("statfs64", path, buf);
}

CALLREC_EXPORT int fstatfs(int fd, struct statfs *buf) {
    return StatfsOfFd("fstatfs", fd, buf);
}

CALLREC_EXPORT int fstatfs64(int fd, struct statfs64 *buf) {
    return StatfsOfFd("fstatfs64", fd, buf);
}

}  // extern "C"
