// Fixed command lines of the update and the system partition's mount at "/tmpRoot".
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/updater.h"

namespace {
constexpr const char kRootMountPoint[] = "/tmpRoot";
constexpr const char kShell[] = "/bin/sh";
}  // namespace

int UPDTExecute(const char *command) {
    if (command == nullptr) {
        return -1;
    }
    // The shell is forked by this program, not through system(), whose children would miss
    // the fork handler that ties every child to the run.
    int status = UPDTRunCommandStatus({kShell, "-c", command});
    if (status == -1) {
        UPDT_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     command, -1);
        return -1;
    }
    // A command ended by a signal did not do its work: it fails like a non-zero exit.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        UPDT_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     command, code);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char *mountPoint) {
    return TLIBCExecl("/bin/umount", UPDTNetworkInstall ? "-f" : "-R", mountPoint, nullptr);
}

int UPDTMountRoot(const char *device) {
    int rc = TLIBCExecl("/bin/mkdir", "-p", kRootMountPoint, nullptr);
    if (rc != 0 && errno != EEXIST) {
        UPDT_LOG_ERR("fail to make directory :%s", kRootMountPoint);
        return rc;
    }
    FS_INFO *info = nullptr;
    bool mountedHere = TLIBCFsInfoGet(kRootMountPoint, &info) == 1 && info != nullptr &&
                       strcmp(info->device, device) == 0;
    TLIBCFsInfoFree(info);
    if (mountedHere) {
        UPDT_LOG_ERR("already mounted. dev=%s, path=%s", device, kRootMountPoint);
        return 0;
    }
    rc = TLIBCExecl("/bin/mount", device, kRootMountPoint, nullptr);
    if (rc != 0) {
        UPDT_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device, kRootMountPoint);
    }
    return rc;
}
