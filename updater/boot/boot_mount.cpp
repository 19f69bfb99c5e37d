#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "updater/base/planted_name.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/stale_mounts.h"
#include "updater/boot/unclean_medium.h"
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

constexpr char kFunction[] = "KELOBootDevMount";
constexpr mode_t kMountPointMode = 0755;
// A name planted again the moment the last entry went aside goes aside again, this often.
constexpr int kClaimAttempts = 16;

// Root's fresh directory takes the name: made beside it under a name of its own, then renamed
// onto the name only while nothing stands there, so the name is never left free for a new
// plant between a removal and a mkdir.
bool ClaimMountPoint(const char *dir) {
    std::string fresh = std::string(dir) + ".XXXXXX";
    if (mkdtemp(fresh.data()) == nullptr || chmod(fresh.c_str(), kMountPointMode) != 0) {
        syslog(LOG_ERR, "%s(%d): cannot make a directory beside %s (errno:%d)", kFunction, __LINE__,
               dir, errno);
        rmdir(fresh.c_str());
        return false;
    }
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (!UPDTMoveAsidePlanted(dir, OwnKind::Directory)) {
            break;
        }
        if (UPDTIsRootsOwn(dir, OwnKind::Directory)) {
            rmdir(fresh.c_str());
            return true;
        }
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir, RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    syslog(LOG_ERR, "%s(%d): mount point %s is not root's own directory.", kFunction, __LINE__,
           dir);
    rmdir(fresh.c_str());
    return false;
}

// The mount point lies in "/tmp", where anyone may plant a name: root mounts the partition
// only on its own directory, so no copy or removal meant for the partition lands elsewhere,
// and nothing planted there (another user's directory, a file, a FIFO, a link) keeps the
// update from mounting. A mount on the name is not judged here: only root mounts, and what a
// holder left is the take-over's to deal with.
bool PrepareMountPoint(const char *dir) {
    const bool mounted = KELOBootMountPointInUse(dir);
    struct stat st {};
    if (!mounted && lstat(dir, &st) == 0 && !UPDTIsRootsOwn(dir, OwnKind::Directory) &&
        !ClaimMountPoint(dir)) {
        return false;
    }
    if (TLIBCExecl("/bin/mkdir", "-p", dir, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kFunction, __LINE__);
        return false;
    }
    // A plant between the look above and the mkdir, on a name that was free.
    return mounted || UPDTIsRootsOwn(dir, OwnKind::Directory) || ClaimMountPoint(dir);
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
    int left = 0;
    for (; KELOBootMountPointInUse(dir); ++left) {
        if (left == kMountsToTakeOver) {
            return -1;  // the caller sees a busy mount point
        }
        syslog(LOG_ERR, "%s(%d): take over the mount left at %s.", kFunction, __LINE__, dir);
        if (umount2(dir, 0) != 0 && umount2(dir, MNT_DETACH) != 0) {
            syslog(LOG_ERR, "%s(%d): cannot unmount %s (errno:%d)", kFunction, __LINE__, dir,
                   errno);
            return -1;
        }
    }
    // What the holder's mount covered is judged as any other mount point is.
    if (left > 0 && !UPDTIsRootsOwn(dir, OwnKind::Directory) && !PrepareMountPoint(dir)) {
        return -1;
    }
    // Without the lock, a read-only mount elsewhere may be a live holder's.
    if (KELOBootSemHeld()) {
        TakeOverStaleReadOnlyMounts(device);
        // Only the lock's holder mounts it: unclean and mounted nowhere, a power cut left it.
        if (UPDTRepairUncleanMedium(device) != 0) {
            return -1;
        }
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
