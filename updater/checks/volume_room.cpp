/*
 * Searches the read-write mounts under "/volume" for one internal volume with enough space and
 * stops at the first that has it.
 */
#include "updater/checks/volume_room.h"

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"

namespace {

constexpr char kVolumePrefix[] = "/volume";
constexpr int kVolumeListCapacity = 1024;

}  // namespace

int FindInternalVolumeRoom(const char *caller, std::int64_t needKB) {
    kelo::UniqueSzList list(TLIBCSzListAlloc(kVolumeListCapacity));
    TLIBFsPathFilter filter{kVolumePrefix, TLIB_FS_PATH_RW};
    if (!list || TLIBCFsPathEnum(&filter, list.address()) != 0) {
        UPDT_LOG_ERR("Failed to enumerate file system path, errno=%d \n", TLIBCErrGet());
        UPDT_LOG_ERR("%s, err=%d", caller, -1);
        return kVolumeRoomUnknown;
    }
    int external = 0;
    bool found = false;
    for (int i = 0; i < list->count && !found; ++i) {
        const char *path = TLIBCSzListGet(list.get(), i);
        TLIBVolumePath parsed{};
        if (path == nullptr || TLIBCVolumePathParse(path, &parsed) != 1 ||
            parsed.type != TLIB_VOL_TYPE_INTERNAL) {
            // A path that is null or cannot be parsed is counted here too, so a list of nothing
            // else ends as kVolumeRoomFound.
            ++external;
            continue;
        }
        std::uint64_t availKB = TLIBCFsGetFsAvailSize(path) >> 10;
        // The comparison is strict: 1048576 bytes shift to 1024 KiB, which meets a need of 1023
        // but not of 1024. A negative need is met by any internal volume and is tested before the
        // cast, which would make it huge.
        found = needKB < 0 || availKB > static_cast<std::uint64_t>(needKB);
    }
    if (external != list->count) {
        UPDT_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", caller,
                     list->count, external);
    }
    if (found || external == list->count) {
        UPDT_LOG_ERR("%s, err=%d", caller, 0);
        return kVolumeRoomFound;
    }
    return kVolumeRoomNone;
}
