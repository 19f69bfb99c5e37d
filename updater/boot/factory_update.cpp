#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/boot_steps.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"
#include "updater/boot/factory_guard.h"
#include "updater/updater.h"

namespace {

constexpr int kAttempts = 5;
constexpr char kGrubVersionFile[] = "GRUB_VER";
constexpr char kInstalledGrubVersion[] = "/tmp/bootmnt/GRUB_VER";
constexpr std::size_t kDestinationSize = 128;
constexpr char kLoaderDir[] = "/tmp/bootmnt/EFI/boot";

struct SpecialFile {
    const char *name;
    const char *destinationDir;  // below the mount point, "" for its root
};
// Copied in this order; a failed copy leaves the later ones for the next attempt.
constexpr SpecialFile kSpecialFiles[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "EFI/boot/"},
};

// The release's boot loader version goes onto the partition only once the loader verified:
// a version recorded before that would make the next attempt take a loader that did not
// verify for the current one. Whole or not at all, as the loader itself; the copy's result
// is not the update's.
void RecordGrubVersion() {
    bool inPlace = false;
    if (UPDTGuardFactoryWrite() &&
        UPDTReplaceFile(kGrubVersionFile, kInstalledGrubVersion, &inPlace) == 0) {
        (void)UPDTSyncRenames(kBootMountPoint, {kInstalledGrubVersion});
    }
}

bool CopySpecialFiles() {
    std::vector<std::string> inRoot;
    std::vector<std::string> inLoaderDir;
    for (const SpecialFile &file : kSpecialFiles) {
        char destination[kDestinationSize] = {};
        if (*file.destinationDir == '\0') {
            snprintf(destination, sizeof destination, "%s/%s", kBootMountPoint, file.name);
        } else {
            snprintf(destination, sizeof destination, "%s/%s%s", kBootMountPoint,
                     file.destinationDir, file.name);
        }
        // Under a temporary name until the whole file is on the partition: an interruption
        // leaves each file old or new, never a part of one.
        bool inPlace = false;
        if (UPDTReplaceFile(file.name, destination, &inPlace) != 0) {
            UPDT_LOG_ERR("Failed to update %s on keloboot1", file.name);
            return false;
        }
        (*file.destinationDir == '\0' ? inRoot : inLoaderDir).push_back(destination);
    }
    if (UPDTSyncRenames(kLoaderDir, inLoaderDir) != 0 ||
        UPDTSyncRenames(kBootMountPoint, inRoot) != 0) {
        UPDT_LOG_ERR("Failed to update %s on keloboot1", "grub.conf");
        return false;
    }
    return true;
}

}  // namespace

int UPDTFactoryUpdate(int *stop) {
    if (stop == nullptr) {
        UPDT_LOG_ERR("Error parameter");
        return UPDT_ERR_BOOT_MEDIA;
    }
    *stop = 0;
    int result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int written = UPDTGrubUpgrade();
        if (written == 0) {
            return 0;
        }
        if (written < 0) {
            UPDT_SYSLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = written;
            continue;
        }
        // Only what this attempt mounted is unmounted: the owner leaves alone a partition
        // that another writer holds at the mount point.
        BootMediaMount factory(BootMediaMount::Partition::Factory);
        if (!factory.Mount()) {
            UPDT_LOG_ERR("Failed to mount factory partition");
            result = UPDT_ERR_BOOT_MEDIA;
            continue;
        }
        if (KELOFactoryVerifyPatch(written) == 0) {
            RecordGrubVersion();
            return 0;
        }
        factory.Unmount();
        UPDT_LOG_ERR("failed to verify images, retry %d", attempt);
        result = UPDT_ERR_BOOT_MEDIA;
        if (UPDTGroupUpdate) {
            *stop = 1;
            return result;
        }
    }
    return result;
}

int UPDTFactorySpecialUpdate() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        BootMediaMount factory(BootMediaMount::Partition::Factory);
        if (!factory.Mount()) {
            UPDT_LOG_ERR("Failed to mount factory partition");
        } else if (CopySpecialFiles()) {
            return 0;
        }
        factory.Unmount();
        UPDT_SYSLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    // The caller reports the failure in its own words and rolls back.
    return -1;
}
