/*
 * Gets the record of a single mount point by giving FSInfoGetAll a list of one path and unwrapping
 * the array it returns.
 */
#include <syslog.h>

#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {
constexpr int kPathListSize = 1024;
}  // namespace

extern "C" int TLIBCFsInfoGet(const char *path, FS_INFO **info) {
    if (path == nullptr || info == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    *info = nullptr;
    kelo::SzListOwner paths(TLIBCSzListAlloc(kPathListSize));
    if (!paths || TLIBCSzListAppend(paths.address(), path) < 0) {
        return -1;
    }
    FS_INFO **array = nullptr;
    int result = FSInfoGetAll(paths.get(), &array);
    if (array == nullptr) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", __FILE_NAME__, __LINE__);
        return result;
    }
    *info = array[0];
    // Only the array goes; the record now belongs to the caller. If no mount matched, array[0] is
    // null and the result is 0, so a null *info can come without an error.
    std::free(array);
    return result;
}
