#include "core/core.h"
#include "updater/base/log.h"
#include "updater/updater.h"

void UPDTWriteMessage(const char *text) {
    // The message only informs the user: failing to store it never changes the outcome.
    if (TLIBCFileSetKeyValue(kMessageFile, kMessageKey, text, TLIB_KV_LINE_QUOTED) < 0) {
        UPDT_LOG_ERR("Failed to TLIBCFileSetKeyValue[0x%04X %s:%d]", UPDT_ERR_STATE);
    }
}
