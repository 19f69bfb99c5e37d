#include <sys/xattr.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {

constexpr int kValueSize = 1024;

// The signed decimal number at the start of text, as "%d" reads it; false when there is none
// or it does not fit an int.
bool ParseInt(const char *text, int *number) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text) {
        return false;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        errno = ERANGE;
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

}  // namespace

extern "C" int TLIBCVolumeAttributeGet(const char *path, int *bits) {
    if (path == nullptr || bits == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameter.", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    TLIBVolumeRoot root{};
    if (TLIBCVolumeRootPathParse(path, &root) != 0) {
        return -1;
    }
    char value[kValueSize] = {};
    ssize_t length = getxattr(root.path, TLIB_VOL_ATTR_NAME, value, sizeof value);
    if (length > 0) {
        value[length - 1] = '\0';  // the writer ends the number with one byte of its own
        if (!ParseInt(value, bits)) {
            syslog(LOG_ERR,
                   "%s:%d Failed to read formatted data from string, errno:[%d], szValue:[%s]",
                   __FILE_NAME__, __LINE__, errno, value);
            return -1;
        }
        return 0;
    }
    // Without the attribute a volume only tells whether it is mounted.
    FS_INFO *info = nullptr;
    int mounted = TLIBCFsInfoGet(root.path, &info);
    TLIBCFsInfoFree(info);
    if (mounted < 0) {
        syslog(LOG_ERR, "%s:%d Fail to get file system information of [%s]", __FILE_NAME__,
               __LINE__, root.path);
        return -1;
    }
    *bits = mounted == 1 ? TLIB_VOL_ATTR_MOUNTED : 0;
    return 0;
}
