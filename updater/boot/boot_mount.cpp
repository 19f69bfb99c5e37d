#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "updater/boot/boot_media.h"
#include "updater/updater.h"

namespace {
constexpr std::size_t kDevicePathSize = 4096;
}

int KELOBootDevMount(const char *device, const char *dir) {
    if (TLIBCExecl("/bin/mkdir", "-p", dir, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", __func__, __LINE__);
        return -1;
    }
    if (mount(device, dir, "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    // Busy: the mount point or the device is in use; a second type would not help.
    if (errno == EBUSY) {
        return -1;
    }
    if (mount(device, dir, "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __func__, __LINE__,
               device, dir, errno);
    }
    return -1;
}

int KELOBootDeviceMountSet(const char *device, int mode) {
    char path[kDevicePathSize];
    UPDTCopyCut(path, sizeof path, device != nullptr ? device : kBootDevice);
    if (mode == 1) {
        // A failed acquisition is logged by the acquire; the mount is still attempted and the
        // later release then does nothing.
        (void)KELOBootSemWait();
        if (KELOBootDevMount(path, kBootMountPoint) != 0) {
            // The mount's failure is the result; a release that failed has logged why.
            (void)KELOBootSemSignal();
            return -1;
        }
        return 0;
    }
    // An unmount never reports failure: the lock is given back all the same, and a release
    // that failed has logged why.
    umount(kBootMountPoint);
    (void)KELOBootSemSignal();
    return 0;
}

int KELOBootPartitionMount() {
    return KELOBootDeviceMountSet(kBootDevice, 1);
}
int KELOBootPartitionUnmount() {
    return KELOBootDeviceMountSet(kBootDevice, 0);
}
int KELOFactoryPartitionMount() {
    return KELOBootDeviceMountSet(kFactoryDevice, 1);
}
int KELOFactoryPartitionUnmount() {
    return KELOBootDeviceMountSet(kFactoryDevice, 0);
}
