// The space checks before the update: the system partition must take the extracted system
// and, on older installed builds, an internal volume must take the packages.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/checks/partition_table.h"
#include "updater/checks/volume_room.h"
#include "updater/driver/staging.h"
#include "updater/updater.h"

namespace {

// Decides whether an update may go ahead by running a chain of checks in which the first failure
// sets the result. The release's version data is read first, because the size and version checks
// after it compare against that data. A network install goes on to mount the disk's root partition
// and check the version found there as well, and the public entry point unmounts it whatever the
// steps returned.
constexpr std::uint64_t kResizedSystemKB = 361431;
constexpr long kResizeableSectors[] = {530082, 273042};
constexpr std::uint64_t kResizeStartLimit = 1333331;
constexpr int kVolumeCheckBuildLimit = 7277;
constexpr std::int64_t kVolumeNeedFactor = 2;

constexpr char kRootMountPoint[] = "/tmpRoot";
constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";
constexpr char kFunctionName[] = "CheckPackageSize";

constexpr char kSystemInsufficient[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
constexpr char kVolumeInsufficient[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

bool AlternativeLayout() {
    return TLIBCConfQixFlag() != 0;
}

// ---- The volume check of older installed builds ---------------------------------------------

// 0 when an internal volume can take the packages (or there is none), -1 when none can.
int CheckVolumeCapacity(const PatchVersionInfo &patch) {
    // A declared size too large to multiply out can fit nowhere.
    std::int64_t needKB = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(kVolumeNeedFactor),
                               patch.packageExtractSize, &needKB)) {
        needKB = INT64_MAX;
    }
    int room = FindInternalVolumeRoom(kFunctionName, needKB);
    // Only kVolumeRoomNone goes on to the message below; a result other than that and
    // kVolumeRoomFound is refused without one being written here.
    if (room != kVolumeRoomNone) {
        return room == kVolumeRoomFound ? 0 : -1;
    }
    char message[512];
    // The division drops the fraction and the added 1 makes up for it: a declared 500000 KB
    // doubles to 1000000 KB, which is 976 whole MB and is shown as 977.00.
    snprintf(message, sizeof message, kVolumeInsufficient, static_cast<double>(needKB / 1024 + 1));
    UPDTWriteMessage(message);
    UPDT_LOG_ERR("%s, err=%d", kFunctionName, -1);
    return -1;
}

// Every step of the check; the caller unmounts "/tmpRoot" after any of them in a network
// install.
int CheckPackageSizeSteps(int networkInstall, PatchVersionInfo *patch) {
    // Cleared before anything can fail, so an early return leaves no stale fields in the caller's
    // structure.
    memset(patch, 0, sizeof *patch);
    int code = 0;
    if (GetPatchVersionInfo(UPDTUpdaterDir, patch, &code) != 0) {
        return code;
    }
    if (!IsSystemPartitionSufficient(patch->extractSize)) {
        UPDTWriteMessage(kSystemInsufficient);
        return UPDT_ERR_INSTALL_IMAGES;
    }
    SystemVersionInfo system{};
    if (GetSystemVersionInfo("/", &system, &code) != 0) {
        return code;
    }
    if (CheckUpgradeVersion(&system, patch, networkInstall, 0, &code) != 0) {
        return code;
    }
    if (strncmp(system.unique, patch->unique, kVersionUniqueSize - 1) != 0) {
        UPDT_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, patch->unique);
        return UPDT_ERR_SMALL_UNIQUE;
    }
    // The limit is inclusive: build 7277 still has its volumes checked, build 7278 does not.
    if (system.build <= kVolumeCheckBuildLimit && CheckVolumeCapacity(*patch) != 0) {
        return UPDT_ERR_INSTALL_IMAGES;
    }
    if (!networkInstall) {
        return 0;
    }
    char device[64] = {};
    if (DiskSysDevicePathGet(device, sizeof device) != 0 || UPDTMountRoot(device) != 0) {
        UPDT_LOG_ERR("fail to mount root partition at %s", kRootMountPoint);
        return UPDT_ERR_ROOT_MOUNT;
    }
    SystemVersionInfo disk{};
    if (GetSystemVersionInfo(kRootMountPoint, &disk, &code) != 0) {
        return 0;  // nothing installed on the disk yet
    }
    if (CheckUpgradeVersion(&disk, patch, networkInstall, 1, &code) != 0) {
        return code;
    }
    return 0;
}

}  // namespace

int CheckPackageSize(int networkInstall, PatchVersionInfo *patch) {
    int result = CheckPackageSizeSteps(networkInstall, patch);
    // The steps may have returned before mounting anything, so the result of the unmount is
    // ignored and cannot replace theirs.
    if (networkInstall) {
        (void)UPDTUmount(kRootMountPoint);
    }
    return result;
}

// Returns 1 or 0, and a size that cannot be read counts as insufficient. With RAID support the
// size comes from the md device, otherwise from the partition table of the system disk.
int IsSystemPartitionSufficient(std::int64_t extractKB) {
    std::uint64_t sizeKB = 0;
    if (TLIBCConfSupportRaid()) {
        kelo::UniqueFd md(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!md) {
            UPDT_LOG_ERR("Failed to open [%s]", kRaidDevice);
            return 0;
        }
        std::uint64_t bytes = 0;
        if (ioctl(md.get(), BLKGETSIZE64, &bytes) != 0) {
            UPDT_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        sizeKB = bytes / 1024;
    } else {
        const int partition = AlternativeLayout() ? 5 : 1;
        std::uint64_t start = 0, id = 0;
        long sectors = RCPartitionConfigs(partition, kSystemDisk, &start, &id);
        if (sectors < 0) {
            UPDT_LOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", partition);
            return 0;
        }
        // Two sectors make one KB. A partition of 530082 sectors counts as 265041 KB as it stands
        // but as 361431 KB when resizeable, so a requirement of 300000 KB passes only in the
        // second case.
        sizeKB = IsSystemPartitionResizeable(sectors) ? kResizedSystemKB
                                                      : static_cast<std::uint64_t>(sectors) / 2;
    }
    // A declared size too large to add up can fit nowhere.
    long long requiredKB = 0;
    if (__builtin_add_overflow(static_cast<long long>(extractKB),
                               static_cast<long long>(kStagingReserveKB), &requiredKB)) {
        requiredKB = LLONG_MAX;
    }
    // The sign is tested first because a negative sum would turn into a huge number in the
    // unsigned comparison.
    if (requiredKB > 0 && sizeKB < static_cast<unsigned long long>(requiredKB)) {
        UPDT_LOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                     static_cast<unsigned long>(sizeKB), requiredKB);
        return 0;
    }
    return 1;
}

// A failed read answers 0, which makes the caller fall back on the partition's present size.
int IsSystemPartitionResizeable(long sectors) {
    // Goes with the system partition number chosen in IsSystemPartitionSufficient: 7 with 5, 3
    // with 1. Change the pairs together.
    const int next = AlternativeLayout() ? 7 : 3;
    std::uint64_t start = 0, id = 0;
    if (RCPartitionConfigs(next, kSystemDisk, &start, &id) < 0) {
        UPDT_LOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", next);
        return 0;
    }
    // A start exactly at the limit still refuses.
    if (start <= kResizeStartLimit) {
        UPDT_LOG_ERR("System Partition is not resizeable. (%llu)",
                     static_cast<unsigned long long>(start));
        return 0;
    }
    // Only exact sizes qualify; a partition one sector larger or smaller is measured as it is.
    for (long size : kResizeableSectors) {
        if (sectors == size) {
            return 1;
        }
    }
    return 0;
}
