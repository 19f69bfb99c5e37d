#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/durable_copy.h"
#include "updater/updater.h"

int KELOBootRestorePatchCounting(PatchInfo *table, int count, int *lostBackups) {
    if (lostBackups != nullptr) {
        *lostBackups = 0;
    }
    if (table == nullptr) {
        return -1;
    }
    std::string backupDir = std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
    // A backup directory that is not root's own (a link, another user's) was never made by
    // the backup: nothing is restored from it, and no file counts as missing from it either,
    // which would remove the partition's file.
    struct stat dirStat {};
    const bool planted = lstat(backupDir.c_str(), &dirStat) == 0 &&
                         !UPDTIsRootsOwnBelow(UPDTVolumePath, backupDir, OwnKind::Directory);
    int result = 0;
    std::vector<std::string> restored;
    // The new files an interrupted install left under their temporary names go first.
    for (int i = 0; i < count; ++i) {
        (void)unlink(UPDTTemporaryName(kBootMountPoint, table[i].part).c_str());
    }
    // Every row is tried: one that fails does not keep the others from going back.
    for (int i = 0; i < count; ++i) {
        const PatchInfo &row = table[i];
        if (row.fneedupdate != 1) {
            UPDT_LOG_ERR("Skip restoring [%s]", row.part);
            continue;
        }
        UPDT_LOG_ERR("Restoring [%s]", row.part);
        std::string backup = backupDir + "/" + row.part;
        std::string target = std::string(kBootMountPoint) + "/" + row.part;
        struct stat st {};
        int rc;
        if (planted ||
            (lstat(backup.c_str(), &st) == 0 && !UPDTIsRootsOwn(backup, OwnKind::File))) {
            // Not the copy the backup made: nothing of it goes onto the partition, and the
            // file the partition holds stays.
            UPDT_LOG_ERR("the backup %s is not root's own file: [%s] not restored", backup.c_str(),
                         row.part);
            rc = -1;
            if (lostBackups != nullptr) {
                ++*lostBackups;
            }
        } else if (stat(backup.c_str(), &st) == 0) {
            // Through a temporary name, as the install writes: a restore cut short leaves
            // each file old or new, and the backup stays until the restored set verifies.
            bool inPlace = false;
            rc = UPDTReplaceFile(backup, target, &inPlace);
            if (inPlace) {
                UPDT_LOG_ERR("no room on %s for a second copy of %s: written in place",
                             kBootMountPoint, row.part);
            }
            UPDT_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(),
                         rc);
            if (rc == 0) {
                restored.push_back(target);
            } else if (lostBackups != nullptr) {
                ++*lostBackups;
            }
        } else {
            // No backup: the file is new to the partition.
            rc = unlink(target.c_str());
            UPDT_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), rc);
        }
        if (rc != 0) {
            UPDT_LOG_ERR("Restore [%s] fail, remove it from keloboot", row.part);
            result = -1;
        }
    }
    if (int err = UPDTSyncRenames(kBootMountPoint, restored); err != 0) {
        UPDT_LOG_ERR("Restore: sync %s fail: %s", kBootMountPoint, strerror(err));
        result = -1;
    }
    return result;
}

int KELOBootRestorePatch(PatchInfo *table, int count) {
    return KELOBootRestorePatchCounting(table, count, nullptr);
}
