#include <unistd.h>

#include <string>

#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/updater.h"

int KELOBootBackupPatch(PatchInfo *table, int count) {
    if (table == nullptr) {
        return -1;
    }
    // The volume path comes from the options: every command here is an argument vector.
    std::string backupDir = std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
    if (UPDTRunCommand({"/bin/mkdir", "-p", "--", backupDir}, CommandOutput{}, CommandLog::None) !=
        0) {
        UPDT_LOG_ERR("fail to create %s.", backupDir.c_str());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PatchInfo &row = table[i];
        if (row.fneedupdate != 1) {
            continue;
        }
        std::string backup = backupDir + "/" + row.part;
        // A copy left by an earlier run must not stand in for this partition's file: a
        // rollback would put it on a partition that did not hold the file at all. What cannot
        // be removed here makes the copy below fail, which is reported there.
        (void)unlink(backup.c_str());
        std::vector<std::string> copy = {"/bin/cp", "-f", "--",
                                         std::string(kBootMountPoint) + "/" + row.part, backup};
        // A file the release adds is not on the partition yet: nothing to keep of it.
        if (UPDTRunCommand(copy, CommandOutput{}, CommandLog::None) != 0 && row.frequired == 1) {
            UPDT_LOG_ERR("fail to backup images. %s", UPDTCommandText(copy).c_str());
            return -1;
        }
    }
    return 0;
}
