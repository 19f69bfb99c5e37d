// The boot images of a release: the patch table, and their backup, install and restore on the
// boot partition mounted at "/tmp/bootmnt".
#ifndef UPDATER_BOOT_BOOT_IMAGES_H
#define UPDATER_BOOT_BOOT_IMAGES_H

#include <array>
#include <cstdint>

// One file the boot-media phase may touch.
struct PatchInfo {
    const char *part;      // name on the boot partition
    const char *file;      // name in the updater directory
    std::int64_t datalen;  // allocated 512-byte blocks times 512
    std::int32_t fneedupdate;
    std::int32_t frequired;
};

inline constexpr int kPatchCount = 8;
using PatchTable = std::array<PatchInfo, kPatchCount>;

// Copied into the working table when the boot-media phase starts.
inline constexpr PatchTable kPatchTemplate = {{
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.kelo", "grub_cksum.kelo", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},
    {"checksum.kelo", "checksum.kelo", 0, 0, 0},
}};

// The backup of the replaced boot-partition files, in UPDTVolumePath, each under its part name.
inline constexpr const char kBootBackupDirName[] = "kelob@ckup";

// Whether the install removes the row's file from the partition instead of writing it.
[[nodiscard]] bool UPDTIsRemovalRow(const PatchInfo &row);
// Marks the rows the release carries and takes their sizes: 0, or -1 when a required file is
// missing or a stat fails.
[[nodiscard]] int KELOBootInitPatch(PatchInfo *table, int count);
// Copies the partition's files of the marked rows into the backup directory: 0 or -1.
[[nodiscard]] int KELOBootBackupPatch(PatchInfo *table, int count);
// Writes the marked rows onto the partition, with a checksum list rebuilt from the release's
// unless keepList (a small update): 0, -1, or the version reader's update error code.
[[nodiscard]] int KELOBootInstallPatch(PatchInfo *table, int count, int keepList);
// Puts the backed-up files of the marked rows back and deletes those new to the partition:
// 0, or -1 when any row was not restored.
[[nodiscard]] int KELOBootRestorePatch(PatchInfo *table, int count);
// As KELOBootRestorePatch; *lostBackups counts the rows whose backup exists but could not be
// copied back. The backup directory then holds the only copy of those files.
[[nodiscard]] int KELOBootRestorePatchCounting(PatchInfo *table, int count, int *lostBackups);

#endif
