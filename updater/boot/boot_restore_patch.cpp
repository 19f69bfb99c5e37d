#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/updater.h"

int KELOBootRestorePatchCounting(PatchInfo *table, int count, int *lostBackups) {
    if (lostBackups != nullptr) {
        *lostBackups = 0;
    }
    if (table == nullptr) {
        return -1;
    }
    std::string backupDir = std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
    int result = 0;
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
        if (stat(backup.c_str(), &st) == 0) {
            rc = UPDTRunCommand({"/bin/cp", "-f", "--", backup, target}, CommandOutput{},
                                CommandLog::None);
            UPDT_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(),
                         rc);
            if (rc != 0 && lostBackups != nullptr) {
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
    return result;
}

int KELOBootRestorePatch(PatchInfo *table, int count) {
    return KELOBootRestorePatchCounting(table, count, nullptr);
}
