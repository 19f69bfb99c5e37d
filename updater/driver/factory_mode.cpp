#include "updater/driver/factory_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/base/log.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/factory_guard.h"
#include "updater/boot/record_manifest.h"
#include "updater/boot/update_record.h"
#include "updater/driver/settle_update.h"
#include "updater/updater.h"

namespace {

// The partition's backed-up files back after a failed update: true when it holds its old set.
bool PutFactoryBack(const UpdateRecord &record) {
    BootMediaMount factory(BootMediaMount::Partition::Factory);
    if (!factory.Mount()) {
        UPDT_LOG_ERR("fail to rollback the factory partition (mount)");
        return false;
    }
    return UPDTPutMediumBack(factory, record, kFactoryMedium, 0).holdsOld;
}

}  // namespace

int UPDTRunFactoryMode(const char *dir) {
    UpdateRecord record;
    Settled settled = Settled::Nothing;
    if (int rc = UPDTSettleAndEnter(dir, &record, &settled); rc != 0) {
        return rc;
    }
    // An unfinished update whose new set is installed keeps its record: this run adds the
    // factory partition to it. Otherwise the record is this run's own.
    const bool ownRecord = settled != Settled::Installed;
    if (ownRecord) {
        record = UpdateRecord{};
    }
    bool backedUp = false;
    int result = 0;
    {
        FactoryWriteGuard guard([&] {
            record.step = "factory";
            if (UPDTRecordFactoryBackup(&record) != 0 || UPDTWriteUpdateRecord(record) != 0) {
                UPDT_LOG_ERR("failed to backup the factory partition");
                return false;
            }
            backedUp = true;
            return true;
        });
        int stop = 0;  // the factory mode ends with the result whatever the flag says
        result = UPDTFactoryUpdate(&stop);
    }
    if (!backedUp) {
        return result;  // nothing was written
    }
    if (result != 0 && !PutFactoryBack(record)) {
        UPDT_LOG_ERR("keep %s: the restored factory partition does not verify",
                     UPDTBootBackupPath().c_str());
        return result;
    }
    if (ownRecord) {
        UPDTRemoveBackupAndRecord();
    }
    return result;
}
