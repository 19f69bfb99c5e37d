#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/durable_copy.h"
#include "updater/updater.h"

int KELOBootBackupPatch(PatchInfo *table, int count) {
    if (table == nullptr) {
        return -1;
    }
    // The volume path comes from the options: every command here is an argument vector.
    std::string backupDir = std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
    // The backup goes into root's own directory only: whatever else stands at its name (a
    // link would take the copies elsewhere, and a later restore from there) goes aside first,
    // and one planted while mkdir ran fails the backup.
    if (!UPDTMoveAsidePlantedBelow(UPDTVolumePath, backupDir) ||
        UPDTRunCommand({"/bin/mkdir", "-p", "--", backupDir}, CommandOutput{}, CommandLog::None) !=
            0 ||
        !UPDTIsRootsOwnBelow(UPDTVolumePath, backupDir, OwnKind::Directory)) {
        UPDT_LOG_ERR("fail to create %s.", backupDir.c_str());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PatchInfo &row = table[i];
        if (row.fneedupdate != 1) {
            continue;
        }
        std::string source = std::string(kBootMountPoint) + "/" + row.part;
        std::string backup = backupDir + "/" + row.part;
        // A copy left by an earlier run must not stand in for this partition's file: a
        // rollback would put it on a partition that did not hold the file at all. What is
        // not root's own file there goes aside.
        if (!UPDTMoveAsidePlanted(backup, OwnKind::File) ||
            (unlink(backup.c_str()) != 0 && errno != ENOENT)) {
            UPDT_LOG_ERR("fail to backup images. cannot remove %s [%m]", backup.c_str());
            return -1;
        }
        struct stat st {};
        if (lstat(source.c_str(), &st) != 0 && errno == ENOENT && row.frequired != 1) {
            continue;  // a file the release adds is not on the partition yet: nothing to keep
        }
        // Under a temporary name until the whole copy is on the disk: a rollback never finds
        // a part of a file under the backup's name.
        std::string temp = UPDTTemporaryName(backupDir, row.part);
        int err = UPDTCopyToTemporary(source, temp, backup);
        if (err == 0 && rename(temp.c_str(), backup.c_str()) != 0) {
            err = errno;
            unlink(temp.c_str());
        }
        if (err != 0) {
            UPDT_LOG_ERR("fail to backup images. copy %s to %s: %s", source.c_str(), backup.c_str(),
                         strerror(err));
            return -1;
        }
    }
    // The partition is overwritten next: the backup, its names and the directory itself
    // must be on the disk before that.
    for (const std::string &dir : {backupDir, std::string(UPDTVolumePath)}) {
        if (int err = UPDTSyncDirectory(dir); err != 0) {
            UPDT_LOG_ERR("fail to backup images. sync %s: %s", dir.c_str(), strerror(err));
            return -1;
        }
    }
    return 0;
}
