// The boot medium: the boot-media lock (a System V semaphore plus the kernel's install-flag
// count), the mounts of the boot and factory partitions on "/tmp/bootmnt", and the small
// platform-identity readers.
#ifndef UPDATER_BOOT_BOOT_MEDIA_H
#define UPDATER_BOOT_BOOT_MEDIA_H

#include <sys/types.h>

#include <cstddef>

inline constexpr key_t kBootSemKey = 0x09335808;
inline constexpr const char kInstallFlagPath[] = "/proc/sys/kernel/kelo_install_flag";
inline constexpr const char kHwVersionPath[] = "/proc/sys/kernel/kelo_hw_version";
inline constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr const char kBootDevice[] = "/dev/keloboot2";
inline constexpr const char kFactoryDevice[] = "/dev/keloboot1";
// The private mount points of the read-only check of the boot partition (keloexplain): the
// prefix of the template "/run/keloexplain.XXXXXX" that mkdtemp fills in.
inline constexpr const char kBootCheckMountPrefix[] = "/run/keloexplain.";

// 1 when the identifier of the boot-media semaphore set was stored, else 0.
[[nodiscard]] int KELOBootSemGet(int *semId);
// Takes the boot-media lock (blocks while another process holds it): 1 held, 0 failure.
[[nodiscard]] int KELOBootSemWait();
// Takes the lock as KELOBootSemWait does, waiting for another holder at most milliseconds:
// 1 held, 0 failure, -1 when the other holder kept it all that time.
[[nodiscard]] int KELOBootSemTimedWait(unsigned milliseconds);
// Gives the lock back: 1 when the install-flag count was lowered or nothing was held, else 0.
[[nodiscard]] int KELOBootSemSignal();
// True while this process holds the lock.
[[nodiscard]] bool KELOBootSemHeld();

// True when dir (not followed when it is a link) is the root of a mount.
[[nodiscard]] bool KELOBootMountPointInUse(const char *dir);
// Mounts device on dir, trying ext2 and then vfat: 0 or -1. Whatever stands at dir and is not
// root's own directory (another user's directory, a file, a FIFO, a link) is moved aside and
// root's directory made in its place; a mount left there by a holder that died is taken off
// first, and a dir where more is stacked than dead holders leave fails (busy: nothing is
// stacked on it). A holder of the lock first takes off the read-only mounts of device left
// elsewhere (stale_mounts.h), which would make the kernel refuse the mount.
[[nodiscard]] int KELOBootDevMount(const char *device, const char *dir);
// mode 1: lock and mount device (null: the boot partition) on "/tmp/bootmnt"; 0 or -1.
// Any other mode: unmount and release; always 0.
[[nodiscard]] int KELOBootDeviceMountSet(const char *device, int mode);
[[nodiscard]] int KELOBootPartitionMount();
int KELOBootPartitionUnmount();
[[nodiscard]] int KELOFactoryPartitionMount();
int KELOFactoryPartitionUnmount();

// The system partition's device: "/dev/md0" on RAID platforms, else "/dev/sda1".
[[nodiscard]] int DiskSysDevicePathGet(char *out, std::size_t len);
// The hardware model from the kernel, cut at the first "-j".
[[nodiscard]] int KELOHWVersionGet(char *buf, std::size_t len);
// Removes a file from the boot partition's root: 0 or positive when done, -1 when the
// partition does not mount.
[[nodiscard]] int KELOBootRemoveFile(const char *name);

#endif
