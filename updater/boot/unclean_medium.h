// A boot medium whose file system a power cut left mounted. Neither ext2 (no journal) nor vfat
// orders its metadata: after a cut, a name may point at blocks or clusters its file system
// counts as free, or the other way round, and the first write to it then hands those blocks
// to a new file, so a live file (the boot loader, the kernel) is overwritten or freed under
// its own name. Such a file system is repaired by its own checker before anything writes to it.
#ifndef UPDATER_BOOT_UNCLEAN_MEDIUM_H
#define UPDATER_BOOT_UNCLEAN_MEDIUM_H

enum class MediumKind {
    Unknown,  // neither: left alone
    Ext,      // ext2/3/4
    Vfat,
};

struct MediumState {
    MediumKind kind = MediumKind::Unknown;
    // ext without a journal not marked valid, any ext marked with errors; vfat with the
    // dirty bit its mount sets and a clean unmount clears.
    bool unclean = false;
};

// What the file system's own mark says, read from a device or an image (the first 2 KiB).
// The answer means a power cut only while the file system is mounted nowhere.
[[nodiscard]] MediumState UPDTMediumState(const char *device);
// For the holder of the boot-media lock, before a read-write mount: a device left unclean and
// mounted nowhere is repaired by its checker answering every question itself
// ("/sbin/e2fsck -f -y", "/sbin/fsck.vfat -a") and then checked in full without changes, all
// logged. 0 when the device is clean, in use (a live file system is never checked, however it
// was mounted) or of a kind this does not know, or the repair left it clean; -1 when it did
// not, and then nothing may write to it.
[[nodiscard]] int UPDTRepairUncleanMedium(const char *device);

#endif
