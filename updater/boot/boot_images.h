// The boot images of a release: the patch table, and their backup, install and restore on the
// boot partition.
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

[[nodiscard]] int KELOBootInitPatch(PatchInfo *table, int count);
[[nodiscard]] int KELOBootBackupPatch(PatchInfo *table, int count);
[[nodiscard]] int KELOBootInstallPatch(PatchInfo *table, int count, int keepList);
[[nodiscard]] int KELOBootRestorePatch(PatchInfo *table, int count);
// The System Migration backup: the recovery copy on the root partition. 0 or -1.
[[nodiscard]] int UPDTBackupRecoverPatch();

#endif
