#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include "core/errors/err_state.h"
#include "core/owners.h"

namespace {
// Lock files are only ever opened for reading; nobody writes them.
constexpr mode_t kLockFileMode = 0444;
}  // namespace

extern "C" int TLIBCFileLockCheckDir(void) {
    for (const TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if (TLIBCFileIsRegular(entry->path) == 1) {
            continue;
        }
        // Non-blocking, so a FIFO in a lock file's place fails instead of hanging the caller.
        kelo::UniqueFd fd(
            open(entry->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
        if (!fd) {
            KELO_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        if (fchmod(fd.get(), kLockFileMode) != 0) {
            syslog(LOG_ERR, "%s:%d fchmod failed, %m", __FILE_NAME__, __LINE__);
        }
    }
    return 0;
}
