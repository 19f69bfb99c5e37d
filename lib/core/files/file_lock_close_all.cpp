#include "core/core.h"

// The lock type taken stays recorded; only the streams and the counts go.
extern "C" int TLIBIFileLockCloseAll(void) {
    int result = 0;
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if (entry->stream != nullptr && fclose(entry->stream) != 0) {
            result = -1;
        }
        entry->stream = nullptr;
        entry->count = 0;
    }
    return result;
}
