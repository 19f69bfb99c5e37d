// The disk check of a network install: may the release in UPDTVolumePath be installed over
// the system found on the disk?
#include "core/core.h"
#include "updater/base/log.h"
#include "updater/base/version.h"
#include "updater/boot/boot_media.h"
#include "updater/updater.h"

namespace {
constexpr std::size_t kDevicePathSize = 32;
constexpr const char kRootMountPoint[] = "/tmpRoot";
}  // namespace

int UPDTDiskCheck() {
    char device[kDevicePathSize] = {};
    // Cannot fail: the buffer is there and has a length.
    (void)DiskSysDevicePathGet(device, sizeof device);
    int status = 0;
    if (UPDTMountRoot(device) != 0) {
        UPDT_LOG_ERR("fail to mount root partition at %s", kRootMountPoint);
        status = UPDT_ERR_ROOT_MOUNT;
    } else {
        SystemVersionInfo system{};
        PatchVersionInfo patch{};
        int code = 0;
        // No readable system on the disk: nothing stands in the way of the install.
        if (GetSystemVersionInfo(kRootMountPoint, &system, &code) == 0) {
            if (GetPatchVersionInfo(UPDTVolumePath, &patch, &code) != 0) {
                status = code;
            } else if (CheckUpgradeVersion(&system, &patch, 1, 1, &code) != 0) {
                status = code;
            }
        }
    }
    // After every mount attempt, whatever it gave; the check's status is decided above.
    (void)UPDTUmount(kRootMountPoint);
    return status;
}
