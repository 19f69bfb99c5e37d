#include "updater/driver/settle_update.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/record_manifest.h"
#include "updater/driver/staging.h"
#include "updater/updater.h"

namespace {

enum class MediumSettled { Old, New, Restored, Stuck };

BootMediaMount::Partition PartitionOf(const std::string &medium) {
    return medium == kFactoryMedium ? BootMediaMount::Partition::Factory
                                    : BootMediaMount::Partition::Boot;
}

// One medium of the record: left as it is when it holds either set, else put back.
MediumSettled SettleMedium(const UpdateRecord &record, const std::string &medium) {
    const std::string path = UPDTUpdateRecordPath();
    BootMediaMount mount(PartitionOf(medium));
    if (!mount.Mount()) {
        UPDT_LOG_ERR("fail to mount the %s partition to settle the unfinished update of %s",
                     medium.c_str(), path.c_str());
        return MediumSettled::Stuck;
    }
    switch (UPDTPartitionHolds(record, medium)) {
        case PartitionSet::Old:
            UPDTRemoveTemporaries(record, medium);
            return MediumSettled::Old;
        case PartitionSet::New:
            UPDTRemoveTemporaries(record, medium);
            return MediumSettled::New;
        case PartitionSet::Neither:
            break;
    }
    UPDT_LOG_ERR(
        "the %s partition holds neither set of the unfinished update of %s (step "
        "%s): the backup goes back first",
        medium.c_str(), path.c_str(), record.step.c_str());
    if (!UPDTBackupHoldsOldSet(record, medium) ||
        !UPDTPutMediumBack(mount, record, medium, 0).holdsOld) {
        UPDT_LOG_ERR(
            "the unfinished update of %s cannot be settled: the %s partition, the "
            "backup in %s and the record are kept",
            path.c_str(), medium.c_str(), UPDTBootBackupPath().c_str());
        return MediumSettled::Stuck;
    }
    UPDT_LOG_ERR("the %s partition verifies with its set from before the unfinished update",
                 medium.c_str());
    return MediumSettled::Restored;
}

// A run cut short during the BIOS flash left the flash tool to run to its end on its own:
// whether it wrote the BIOS is the platform's to tell, not this program's.
void ReportInterruptedFlash(const UpdateRecord &record) {
    if (record.step != "bios") {
        return;
    }
    char text[512];
    snprintf(text, sizeof text,
             "the update of %s was cut short while the BIOS flash was under way: the flash tool "
             "ran on to its end on its own; what it wrote is the platform's to tell",
             UPDTUpdateRecordPath().c_str());
    UPDT_LOG_ERR("%s", text);
    UPDTWriteLog(text);
}

}  // namespace

MediumRestore UPDTPutMediumBack(BootMediaMount &mounted, const UpdateRecord &record,
                                const std::string &medium, unsigned pauseSeconds) {
    MediumRestore result;
    RecordRestore restore = UPDTRestoreByRecord(record, medium);
    result.allRestored = restore.allRestored;
    if (restore.lostBackups > 0) {
        UPDT_LOG_ERR("%d backed-up file(s) not restored", restore.lostBackups);
        return result;
    }
    // Read back through a fresh mount, so the check sees the medium, not the cache.
    if (mounted.Remount(pauseSeconds) != BootMediaMount::Remounted::Fresh) {
        UPDT_LOG_ERR("fail to read back the restored %s partition", medium.c_str());
        return result;
    }
    result.holdsOld = UPDTPartitionHolds(record, medium) == PartitionSet::Old;
    return result;
}

int UPDTSettleAndEnter(const char *dir, UpdateRecord *record, Settled *settled) {
    *settled = UPDTSettleUnfinishedUpdate(record);
    if (*settled == Settled::Stuck) {
        return UPDT_ERR_BOOT_MEDIA;
    }
    char buffer[kUpdaterDirSize] = {};
    UPDTCopyCut(buffer, sizeof buffer, dir);
    UPDTCopyCut(UPDTUpdaterDir, sizeof UPDTUpdaterDir, buffer);
    if (chdir(buffer) != 0) {
        int err = errno;
        UPDT_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_CHDIR;
    }
    return 0;
}

bool UPDTRemoveBackup() {
    std::string backup = UPDTBootBackupPath();
    // Only root's own backup goes: another user's entry at the name is moved aside, never
    // emptied with its owner's files in it.
    if (!UPDTMoveAsidePlanted(backup, OwnKind::Directory)) {
        return false;
    }
    int rc = UPDTRunCommand({"/bin/rm", "-rf", "--", backup}, CommandOutput{}, CommandLog::None);
    if (rc != 0) {
        UPDT_LOG_ERR("fail to remove %s [%d]", backup.c_str(), rc);
        return false;
    }
    return true;
}

void UPDTRemoveBackupAndRecord() {
    if (!UPDTRemoveBackup()) {
        return;
    }
    if (int err = UPDTRemoveUpdateRecord(); err != 0) {
        UPDT_LOG_ERR("fail to remove %s: %s", UPDTUpdateRecordPath().c_str(), strerror(err));
    }
}

Settled UPDTSettleUnfinishedUpdate(UpdateRecord *record) {
    const std::string path = UPDTUpdateRecordPath();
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
    ReportInterruptedFlash(*record);
    bool anyNew = false;
    bool bootRestored = false;
    for (const char *medium : {kBootMedium, kFactoryMedium}) {
        if (!UPDTRecordCovers(*record, medium)) {
            continue;
        }
        switch (SettleMedium(*record, medium)) {
            case MediumSettled::Stuck:
                return Settled::Stuck;
            case MediumSettled::New:
                anyNew = true;
                break;
            case MediumSettled::Restored:
                bootRestored = bootRestored || medium == std::string(kBootMedium);
                break;
            case MediumSettled::Old:
                break;
        }
    }
    if (bootRestored) {
        // The staged system belongs to the new images, which are gone.
        UPDTCleanStaged();
    }
    // A run that said it was done, or one whose backup is no longer whole (killed while it
    // went), leaves nothing a later rollback could use: the media are good as they are.
    const bool backupWhole = UPDTBackupHoldsOldSet(*record, kBootMedium) &&
                             UPDTBackupHoldsOldSet(*record, kFactoryMedium);
    if (anyNew && record->step != "done" && backupWhole) {
        UPDT_LOG_ERR(
            "the boot media hold the new set of the unfinished update of %s (step %s): "
            "its backup of the old set is kept",
            path.c_str(), record->step.c_str());
        return Settled::Installed;
    }
    UPDT_LOG_ERR(
        "the boot media hold %s set of the update of %s (step %s): its backup and "
        "record go",
        anyNew ? "the new" : "their old", path.c_str(), record->step.c_str());
    UPDTRemoveBackupAndRecord();
    return bootRestored ? Settled::Restored : Settled::Nothing;
}
