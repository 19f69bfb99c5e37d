#include "updater/driver/settle_update.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/record_manifest.h"
#include "updater/driver/staging.h"

namespace {

// Puts the partition back by the record and reads it again through a fresh mount.
bool RestoreOldSet(BootMediaMount &boot, const UpdateRecord &record) {
    if (!UPDTBackupHoldsOldSet(record)) {
        return false;
    }
    if (int lost = UPDTRestoreByRecord(record).lostBackups; lost > 0) {
        UPDT_LOG_ERR("%d backed-up file(s) not restored", lost);
        return false;
    }
    if (boot.Remount() != BootMediaMount::Remounted::Fresh) {
        UPDT_LOG_ERR("fail to read back the restored boot partition");
        return false;
    }
    return UPDTPartitionHolds(record) == PartitionSet::Old;
}

}  // namespace

void UPDTRemoveBackupAndRecord() {
    std::string backup = UPDTBootBackupPath();
    int rc = UPDTRunCommand({"/bin/rm", "-rf", "--", backup}, CommandOutput{}, CommandLog::None);
    if (rc != 0) {
        UPDT_LOG_ERR("fail to remove %s [%d]", backup.c_str(), rc);
        return;
    }
    if (int err = UPDTRemoveUpdateRecord(); err != 0) {
        UPDT_LOG_ERR("fail to remove %s: %s", UPDTUpdateRecordPath().c_str(), strerror(err));
    }
}

Settled UPDTSettleUnfinishedUpdate(UpdateRecord *record) {
    std::string path = UPDTUpdateRecordPath();
    switch (UPDTReadUpdateRecord(record)) {
        case RecordRead::Absent:
            return Settled::Nothing;
        case RecordRead::Unreadable:
            UPDT_LOG_ERR(
                "the update record %s cannot be read: the unfinished update it "
                "describes cannot be settled, everything is kept",
                path.c_str());
            return Settled::Stuck;
        case RecordRead::Read:
            break;
    }
    BootMediaMount boot(BootMediaMount::Partition::Boot);
    if (!boot.Mount()) {
        UPDT_LOG_ERR("fail to mount the boot partition to settle the unfinished update of %s",
                     path.c_str());
        return Settled::Stuck;
    }
    switch (UPDTPartitionHolds(*record)) {
        case PartitionSet::Old:
            UPDT_LOG_ERR(
                "the boot partition holds its set from before the unfinished update "
                "of %s: its backup and record go",
                path.c_str());
            boot.Unmount();
            UPDTRemoveBackupAndRecord();
            return Settled::Nothing;
        case PartitionSet::New:
            // A run that said it was done, or one whose backup is no longer whole (killed
            // while it went), leaves nothing a later rollback could use: the partition is
            // good as it is.
            if (record->step == "done" || !UPDTBackupHoldsOldSet(*record)) {
                UPDT_LOG_ERR(
                    "the boot partition holds the new set of the update of %s (step "
                    "%s), which needs its backup no more: both go",
                    path.c_str(), record->step.c_str());
                boot.Unmount();
                UPDTRemoveBackupAndRecord();
                return Settled::Nothing;
            }
            UPDT_LOG_ERR(
                "the boot partition holds the new set of the unfinished update of %s "
                "(step %s): its backup of the old set is kept",
                path.c_str(), record->step.c_str());
            return Settled::Installed;
        case PartitionSet::Neither:
            break;
    }
    UPDT_LOG_ERR(
        "the boot partition holds neither set of the unfinished update of %s (step "
        "%s): the backup goes back first",
        path.c_str(), record->step.c_str());
    if (!RestoreOldSet(boot, *record)) {
        UPDT_LOG_ERR(
            "the unfinished update of %s cannot be settled: the boot partition, the "
            "backup in %s and the record are kept",
            path.c_str(), UPDTBootBackupPath().c_str());
        return Settled::Stuck;
    }
    boot.Unmount();
    UPDT_LOG_ERR("the boot partition verifies with its set from before the unfinished update");
    // The staged system belongs to the new images, which are gone.
    UPDTCleanStaged();
    UPDTRemoveBackupAndRecord();
    return Settled::Restored;
}
