#include <sys/stat.h>

#include <string>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"

namespace {
constexpr int kNoExitStatus = 255;
}

int KELOBootRemoveFile(const char *name) {
    // Unmounted on every way out; a mount that failed leaves alone whatever another party
    // has at the mount point.
    BootMediaMount boot(BootMediaMount::Partition::Boot);
    if (!boot.Mount()) {
        UPDT_LOG_ERR("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    std::string path = std::string(kBootMountPoint) + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        int code = TLIBCExecl("/bin/rm", "-f", "--", path.c_str(), nullptr);
        if (code != 0) {
            // A removal that ended without an exit code of its own counts as 255.
            int exitStatus = code > 0 ? code : kNoExitStatus;
            // Callers take a positive result as done: the raw wait status of the failed removal.
            result = exitStatus << 8;
            UPDT_LOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), exitStatus);
        }
    }
    boot.Unmount();
    return result;
}
