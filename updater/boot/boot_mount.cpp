#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/stale_mounts.h"
#include "updater/updater.h"

namespace {
constexpr std::size_t kDevicePathSize = 4096;
// Dead holders leave one mount each; a stack deeper than this is not theirs.
constexpr int kMountsToTakeOver = 8;
}  // namespace

bool KELOBootMountPointInUse(const char *dir) {
    struct statx st {};
    return statx(AT_FDCWD, dir, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

namespace {

// The mount point lies in "/tmp", where anyone may plant a name: root mounts the partition
// only on its own directory, so no copy or removal meant for the partition lands elsewhere.
bool PrepareMountPoint(const char *dir) {
    // Whatever else stands at the name (a link, a FIFO, a file) goes: left there, it would
    // keep every later update from mounting.
    struct stat st {};
    if (lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode)) {
        syslog(LOG_ERR, "%s(%d): remove the %s at the mount point %s.", "KELOBootDevMount",
               __LINE__, S_ISLNK(st.st_mode) ? "link" : "non-directory", dir);
        if (unlink(dir) != 0 && errno != ENOENT) {
            syslog(LOG_ERR, "%s(%d): cannot remove %s (errno:%d)", "KELOBootDevMount", __LINE__,
                   dir, errno);
            return false;
        }
    }
    if (TLIBCExecl("/bin/mkdir", "-p", dir, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", "KELOBootDevMount", __LINE__);
        return false;
    }
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        syslog(LOG_ERR, "%s(%d): mount point %s is not root's own directory.", "KELOBootDevMount",
               __LINE__, dir);
        return false;
    }
    return true;
}

}  // namespace

int KELOBootDevMount(const char *device, const char *dir) {
    if (!PrepareMountPoint(dir)) {
        return -1;
    }
    // Mounts there are made only under the boot-media lock, which this process holds now: a
    // mount still there was left by a holder that died. It is taken off (detached when
    // something still holds it open) rather than hidden under a second mount, which would
    // leave every later run a stack to fail on.
    for (int left = 0; KELOBootMountPointInUse(dir); ++left) {
        if (left == kMountsToTakeOver) {
            return -1;  // the caller sees a busy mount point
        }
        syslog(LOG_ERR, "%s(%d): take over the mount left at %s.", "KELOBootDevMount", __LINE__,
               dir);
        if (umount2(dir, 0) != 0 && umount2(dir, MNT_DETACH) != 0) {
            syslog(LOG_ERR, "%s(%d): cannot unmount %s (errno:%d)", "KELOBootDevMount", __LINE__,
                   dir, errno);
            return -1;
        }
    }
    // Without the lock, a read-only mount elsewhere may be a live holder's.
    if (KELOBootSemHeld()) {
        TakeOverStaleReadOnlyMounts(device);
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
