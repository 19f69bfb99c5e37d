/*
 * Tells whether a volume holds GlusterFS bricks: 1 for yes, 0 for no, -1 on failure. The host must
 * be a storage node and the volume of a type that can hold bricks before its root directory is
 * searched for matching names.
 */
#include <syslog.h>

#include "core/volumes/volume_internal.h"

namespace {
constexpr char kBrickPattern[] = "@brick";
constexpr int kNameListSize = 1024;
}  // namespace

extern "C" int TLIBCVolumeIsUsedByGlusterfs(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameter.", __FILE_NAME__, __LINE__);
        return -1;
    }
    int storageNode = TLIBCGlusterIsStorageNode();
    if (storageNode < 0) {
        syslog(LOG_ERR, "%s:%d Failed to check storage node of glusterservice.", __FILE_NAME__,
               __LINE__);
        return -1;
    }
    // Settled before path is parsed, so on such a host even an unknown path gives 0.
    if (storageNode == 0) {
        return 0;
    }
    TLIBVolumeRoot root{};
    if (TLIBCVolumeRootPathParse(path, &root) != 0) {
        return -1;
    }
    // Bricks live on internal volumes, and on "/volumeX" ones only where two heads share them.
    bool mayHoldBricks = root.type == TLIB_VOL_TYPE_INTERNAL ||
                         (root.type == TLIB_VOL_TYPE_X && TLIBCConfSupportDualHead() == 1);
    if (!mayHoldBricks) {
        return 0;
    }
    kelo::SzListOwner names(TLIBCSzListAlloc(kNameListSize));
    if (!names) {
        syslog(LOG_ERR, "%s:%d Failed to alloc list.", __FILE_NAME__, __LINE__);
        return -1;
    }
    int listed = TLIBCFileEnumDir(root.path, kBrickPattern, names.address(), 0);
    // Turns a count into a yes: 3 matches give 1, while 0 and negative results pass through.
    return listed >= 1 ? 1 : listed;
}
