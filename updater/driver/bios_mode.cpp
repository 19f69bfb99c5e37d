#include "updater/driver/bios_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/base/log.h"
#include "updater/boot/boot_steps.h"
#include "updater/boot/update_record.h"
#include "updater/driver/settle_update.h"
#include "updater/updater.h"

int UPDTRunBiosMode(const char *dir) {
    UpdateRecord record;
    Settled settled = Settled::Nothing;
    if (int rc = UPDTSettleAndEnter(dir, &record, &settled); rc != 0) {
        return rc;
    }
    // The record of an unfinished update keeps its rows and says the flash; without one, a
    // record of the flash alone, gone again when the flash has ended.
    const bool ownRecord = settled != Settled::Installed;
    const std::string step = ownRecord ? "" : record.step;
    bool recorded = false;
    if (UPDTReleaseCarriesBios()) {
        if (ownRecord) {
            record = UpdateRecord{};
        }
        record.step = "bios";
        recorded = UPDTWriteUpdateRecord(record) == 0;
        if (!recorded) {
            UPDT_LOG_ERR("fail to write the update record %s", UPDTUpdateRecordPath().c_str());
        }
    }
    const int flashed = UPDTBiosUpdate();
    if (recorded) {
        record.step = step;
        if (ownRecord ? UPDTRemoveUpdateRecord() != 0 : UPDTWriteUpdateRecord(record) != 0) {
            UPDT_LOG_ERR("fail to write the update record %s", UPDTUpdateRecordPath().c_str());
        }
    }
    if (flashed == -1) {
        UPDT_LOG_ERR("fail to upgrade BIOS");
        return UPDT_ERR_BOOT_MEDIA;
    }
    return 0;
}
