#include "updater/driver/recovery_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/run_command.h"
#include "updater/base/scratch_dir.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"
#include "updater/checks/patch_files.h"
#include "updater/updater.h"

namespace {

constexpr int kPatchFileBytes = 8192;
constexpr int kPatchFileRows = kPatchFileBytes / static_cast<int>(kPatchFileRowSize);
constexpr std::size_t kDevicePathSize = 32;
constexpr const char kRootMountPoint[] = "/tmpRoot";
constexpr const char kRecoveryDir[] = "/tmpRoot/.kelo/patch";
constexpr const char kScratchListName[] = "checksum.kelo.recover";
constexpr std::int64_t kBlockBytes = 512;

// The root partition stays mounted only for the copy: unmounted on every way out.
class RootUnmount {
  public:
    RootUnmount() = default;
    RootUnmount(const RootUnmount &) = delete;
    RootUnmount &operator=(const RootUnmount &) = delete;
    ~RootUnmount() { (void)UPDTUmount(kRootMountPoint); }
};

// Only logs: the copies below fail for real when the space is short.
void CheckSpace(const char (*names)[kPatchFileRowSize], int count) {
    struct statfs fs {};
    std::int64_t room = 0;
    if (statfs(kRootMountPoint, &fs) != 0) {
        UPDT_LOG_ERR("failed to statfs %s", kRootMountPoint);
        UPDT_LOG_ERR("not enough space for backup kelo image.");
        return;
    }
    room = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            UPDT_LOG_ERR("can't stat file %s", names[i]);
            break;
        }
        room -= static_cast<std::int64_t>(st.st_blocks) * kBlockBytes;
    }
    if (room < 0) {
        UPDT_LOG_ERR("not enough space.");
    }
}

// The copy is made anew on every run, in root's own directories only: whatever else stands at
// a name on the way goes aside first, so that neither rm nor mkdir nor a copy follows a link
// there, and one planted while mkdir ran fails the copy.
bool MakeRecoveryDir() {
    if (!UPDTMoveAsidePlantedBelow(kRootMountPoint, kRecoveryDir)) {
        UPDT_LOG_ERR("fail to make kelo boot folder (%s).", kRecoveryDir);
        return false;
    }
    if (int rc = TLIBCExecl("/bin/rm", "-rf", kRecoveryDir, nullptr); rc != 0) {
        UPDT_LOG_ERR("fail to clear kelo boot folder (%s). WEXITSTATUS()=%d", kRecoveryDir, rc);
    }
    if (int rc = TLIBCExecl("/bin/mkdir", "-p", "-m", "0755", kRecoveryDir, nullptr); rc != 0) {
        UPDT_LOG_ERR("fail to create kelo boot folder (%s). WEXITSTATUS()=%d", kRecoveryDir, rc);
        UPDT_LOG_ERR("fail to make kelo boot folder (%s).", kRecoveryDir);
        return false;
    }
    if (!UPDTIsRootsOwnBelow(kRootMountPoint, kRecoveryDir, OwnKind::Directory)) {
        UPDT_LOG_ERR("fail to make kelo boot folder (%s).", kRecoveryDir);
        return false;
    }
    return true;
}

// The scratch list's lines become the copy's checksum list: made afresh by this run in its own
// directory, where nobody else can plant the name.
bool CreateScratchList(const std::string &path) {
    kelo::UniqueFd fd(UPDTCreateFresh(path.c_str(), 0600));
    return static_cast<bool>(fd) && fd.close() == 0;
}

// The names come from the release directory: copied and searched as argument vectors only.
int CopyFiles(const char (*names)[kPatchFileRowSize], int count, const std::string &scratchList) {
    for (int i = 0; i < count; ++i) {
        if (UPDTRunCommand({"/bin/cp", "-rf", "--", names[i], kRecoveryDir}) != 0) {
            UPDT_LOG_ERR("fail to backup image files. file(%s), to path(%s)", names[i],
                         kRecoveryDir);
            return -1;
        }
        int rc = UPDTRunCommand({"/bin/grep", "-i", "-F", "--", names[i], kChecksumListName},
                                {OutputRedirect::Append, scratchList}, CommandLog::None);
        if (rc != 0) {
            UPDT_LOG_ERR("failed to get checksum, file(%s), Error[%d]", names[i], rc);
            return -1;
        }
    }
    std::string list = std::string(kRecoveryDir) + "/" + kChecksumListName;
    if (UPDTRunCommand({"/bin/cp", "-af", "--", scratchList, list}) != 0) {
        UPDT_LOG_ERR("failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

int CopyToRoot() {
    char names[kPatchFileRows][kPatchFileRowSize] = {};
    int count = 0;
    if (ListPatchFiles(".", names, kPatchFileBytes, &count) != 0) {
        UPDT_LOG_ERR("fail to get system patch file names");
        return -1;
    }
    char device[kDevicePathSize] = {};
    // Cannot fail: the buffer is there and has a length.
    (void)DiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRoot(device) != 0) {
        UPDT_LOG_ERR("fail to mount root partition at %s", kRootMountPoint);
        return -1;
    }
    CheckSpace(names, count);
    if (!MakeRecoveryDir()) {
        return -1;
    }
    const std::string scratchList = UPDTScratchPath(kScratchListName);
    kelo::ScopedUnlink scratch;
    if (scratchList.empty() || !CreateScratchList(scratchList)) {
        UPDT_LOG_ERR("Failed to create %s [%m]", scratchList.c_str());
        UPDT_LOG_ERR("fail to back up image to %s", kRecoveryDir);
        return -1;
    }
    scratch.reset(scratchList.c_str());
    if (CopyFiles(names, count, scratchList) != 0) {
        UPDT_LOG_ERR("fail to back up image to %s", kRecoveryDir);
        return -1;
    }
    UPDT_LOG_ERR("successfully backup image for System Migration in path (%s).", kRecoveryDir);
    return 0;
}

}  // namespace

int UPDTBackupRecoverPatch() {
    RootUnmount unmount;
    return CopyToRoot();
}
