// Read-only mounts of a boot-media device left elsewhere than its mount point: the check of the
// boot partition (keloexplain) killed while it had the partition mounted at its private
// directory, or any other read-only mount of the device that nobody holds the boot-media lock
// for. The kernel refuses a read-write mount of a file system that is mounted read-only
// anywhere (EBUSY), so one such leftover would fail every update until a reboot.
#ifndef UPDATER_BOOT_STALE_MOUNTS_H
#define UPDATER_BOOT_STALE_MOUNTS_H

// For the holder of the boot-media lock only: no other live holder has the device mounted, so
// its read-only mounts are stale. Each is taken off (logged), and its directory removed when
// it is one of the check's private ones. One still in use stays (it is not detached: its file
// system would stay read-only all the same), and the mount after it fails as before. A
// read-write mount is left alone: a second mount shares its file system.
void TakeOverStaleReadOnlyMounts(const char *device);

#endif
