#include <fcntl.h>
#include <syslog.h>

#include "core/errors/err_state.h"
#include "core/owners.h"

extern "C" int TLIBCFileTouch(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An existing file keeps its content and its times.
    if (TLIBCFileIsRegular(path) == 1) {
        return 0;
    }
    // Non-blocking, so a FIFO in the way fails instead of hanging the caller.
    kelo::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd) {
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", __FILE_NAME__, __LINE__, path);
        return -1;
    }
    return 0;
}
