/*
 * Multiplies block size by the blocks open to unprivileged users; a result of 0 means either
 * failure or a full file system.
 */
#include <sys/vfs.h>
#include <syslog.h>

#include <cstdint>

#include "core/core.h"

extern "C" uint64_t TLIBCFsGetFsAvailSize(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(path, &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.f_bsize) * st.f_bavail;
}
