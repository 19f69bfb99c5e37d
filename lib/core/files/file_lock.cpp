#include <sys/file.h>
#include <unistd.h>

#include "core/errors/err_state.h"

namespace {

// The limit counts in units of 10 ms; each retry waits 50 ms.
constexpr long long kTicksPerSecond = 100;
constexpr long long kTicksPerRetry = 5;
constexpr useconds_t kRetryDelayMicroseconds = 50000;
constexpr int kWaitForever = -1;

enum class Attempt { Done, Retry, Refused };

// One pass over the table. Whatever this pass took is released again unless every wanted
// lock is held, so a failed pass leaves the thread holding exactly what it held before.
Attempt TryOnce(unsigned int wanted, int operation) {
    unsigned int taken = 0;  // references added in this pass
    unsigned int got = 0;    // of those, the locks now held
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if ((entry->id & wanted) == 0) {
            continue;
        }
        if (entry->stream != nullptr) {
            // Held already: only the count rises, the lock type stays as taken.
            ++entry->count;
            taken |= entry->id;
            if (entry->held == (LOCK_SH | LOCK_NB) && operation == (LOCK_EX | LOCK_NB)) {
                TLIBCFileUnlock(taken);
                return Attempt::Refused;
            }
            got |= entry->id;
            continue;
        }
        entry->stream = fopen(entry->path, "re");
        if (entry->stream == nullptr) {
            continue;  // stays not got: the pass fails below
        }
        entry->count = 1;
        taken |= entry->id;
        if (flock(fileno(entry->stream), operation) != 0) {
            // taken includes got: one release undoes the whole pass.
            TLIBCFileUnlock(taken);
            return Attempt::Retry;
        }
        entry->held = operation;
        got |= entry->id;
    }
    if (got == wanted) {
        return Attempt::Done;
    }
    TLIBCFileUnlock(got);
    return Attempt::Retry;
}

}  // namespace

extern "C" int TLIBCFileLock(unsigned int request, int timeout) {
    if (TLIBCFileLockCheckDir() == -1) {
        return -1;
    }
    const int operation = static_cast<int>(request & TLIB_FILE_LOCK_OP_MASK);
    const unsigned int wanted = request & ~TLIB_FILE_LOCK_OP_MASK;
    // 64 bits: a long timeout must not overflow into a negative limit.
    const long long limit = static_cast<long long>(timeout) * kTicksPerSecond;
    for (long long elapsed = 0; timeout == kWaitForever || elapsed <= limit;
         elapsed += kTicksPerRetry) {
        Attempt attempt = TryOnce(wanted, operation);
        if (attempt == Attempt::Done) {
            return 0;
        }
        if (attempt == Attempt::Refused || timeout == 0) {
            break;
        }
        usleep(kRetryDelayMicroseconds);
    }
    KELO_ERR_SET(ERR_LOCK_TIMEOUT);
    return -1;
}
