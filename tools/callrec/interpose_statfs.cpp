// statfs and fstatfs: a file on a device the test names (CALL_RECORDER_VFAT) is told to be on
// vfat, whatever its partition holds, so that the program takes the way it takes on vfat on a
// kernel that has none.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/callrec/interpose.h"
#include "tools/callrec/settings.h"

using callrec::g_child;
using callrec::g_vfatDevice;
using callrec::Next;

namespace {

// Whether a file of device dev lies on one of the named partitions (separated by commas): the
// block device's own number.
bool OnVfatDevice(dev_t dev) {
    if (g_child) {
        return false;
    }
    for (const char *name = g_vfatDevice; *name != '\0';) {
        const std::size_t length = strcspn(name, ",");
        char path[sizeof g_vfatDevice];
        snprintf(path, sizeof path, "%.*s", static_cast<int>(length), name);
        struct stat device {};
        if (stat(path, &device) == 0 && S_ISBLK(device.st_mode) && device.st_rdev == dev) {
            return true;
        }
        name += length + (name[length] == ',' ? 1 : 0);
    }
    return false;
}

// The call of libc named, made on the path or descriptor target; statOf tells its device.
template <typename Target, typename Buffer>
int Statfs(const char *name, int (*statOf)(Target, struct stat *), Target target, Buffer *buf) {
    static auto real = Next<int (*)(Target, Buffer *)>(name);
    int result = real(target, buf);
    if (result == 0) {
        const int saved = errno;
        struct stat file {};
        if (statOf(target, &file) == 0 && OnVfatDevice(file.st_dev)) {
            buf->f_type = MSDOS_SUPER_MAGIC;
        }
        errno = saved;
    }
    return result;
}

}  // namespace

extern "C" {

CALLREC_EXPORT int statfs(const char *path, struct statfs *buf) {
    return Statfs("statfs", stat, path, buf);
}

CALLREC_EXPORT int statfs64(const char *path, struct statfs64 *buf) {
    return Statfs("statfs64", stat, path, buf);
}

CALLREC_EXPORT int fstatfs(int fd, struct statfs *buf) {
    return Statfs("fstatfs", fstat, fd, buf);
}

CALLREC_EXPORT int fstatfs64(int fd, struct statfs64 *buf) {
    return Statfs("fstatfs64", fstat, fd, buf);
}

}  // extern "C"
