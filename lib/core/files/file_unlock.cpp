/*
 * Drops one reference on each lock in the mask that the calling thread holds, skipping those it
 * does not.
 */
#include <sys/file.h>

#include "core/errors/err_state.h"

extern "C" int TLIBCFileUnlock(unsigned int mask) {
    int result = 0;
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if (entry->stream == nullptr || (entry->id & mask) == 0) {
            continue;
        }
        // A count of 2 falls to 1 and the file stays locked; the next call releases it.
        if (entry->count > 1) {
            --entry->count;
            continue;
        }
        if (flock(fileno(entry->stream), LOCK_UN) != 0) {
            KELO_ERR_SET(ERR_UNLOCK_FAILED);
            result = -1;
        }
        if (fclose(entry->stream) != 0) {
            result = -1;
        }
        entry->stream = nullptr;
        entry->count = 0;
    }
    return result;
}
