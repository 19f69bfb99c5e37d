#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/path_exists.h"
#include "updater/base/scratch_dir.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/boot_steps.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"
#include "updater/boot/factory_guard.h"
#include "updater/updater.h"

namespace {

constexpr char kLoaderName[] = "KeloBootLoader.efi";
constexpr char kOldModelLoader[] = "grub.oldmodel";
constexpr char kGrubVersionFile[] = "GRUB_VER";
constexpr char kSystemVersionFile[] = "/etc.defaults/VERSION";
constexpr char kBuildNumberKey[] = "buildnumber";
constexpr char kGrubVersionKey[] = "GRUB_VERSION";
constexpr char kLoaderDir[] = "/tmp/bootmnt/EFI/boot/";
constexpr char kInstalledGrubVersion[] = "/tmp/bootmnt/GRUB_VER";
constexpr char kLoaderList[] = "/tmp/bootmnt/EFI/boot/checksum.kelo";
// Every model's loader is installed under this one name, whichever build the release gives it.
constexpr char kBootLoaderTarget[] = "/tmp/bootmnt/EFI/boot/KeloBootLoader.efi";
constexpr char kScratchListName[] = "checksum.kelo.boot1";

constexpr std::size_t kModelSize = 32;
constexpr int kBuildNumberSize = 1024;
constexpr int kGrubVersionSize = 64;

constexpr int kCurrentThreshold = 5566;
constexpr int kOldModelThreshold = 7173;
// Installed versions that never ask for an upgrade: above every valid package version.
constexpr int kInstalledAssumed = 5566;
constexpr int kInstalledUnknown = 9999;
constexpr int kPackageUnknown = -1;
constexpr int kMinGrubVersion = 1;
constexpr int kMaxGrubVersion = 99;

// The models that keep the older boot-loader build.
constexpr const char *kOldModels[] = {"VR210+", "VR1950qx+"};

// The kernel gives the model with its line end; the model itself never ends in one.
void CutLineEnd(char *model) {
    std::size_t n = strlen(model);
    if (n > 0 && model[n - 1] == '\n') {
        model[--n] = '\0';
    }
    if (n > 0 && model[n - 1] == '\r') {
        model[n - 1] = '\0';
    }
}

bool IsOldModel(const char *model) {
    for (const char *old : kOldModels) {
        if (strcmp(model, old) == 0) {
            return true;
        }
    }
    return false;
}

// The version in a GRUB_VER file: 1 to 99, or -1 when the key is missing or out of range.
int ReadGrubVersion(const char *path) {
    char value[kGrubVersionSize] = {};
    if (TLIBCFileGetKeyValue(path, kGrubVersionKey, value, sizeof value, 0) <= 0) {
        return -1;
    }
    int version = atoi(value);
    return version >= kMinGrubVersion && version <= kMaxGrubVersion ? version : -1;
}

// Runs one of this step's fixed commands in the release directory: its exit code (255 when
// it cannot start), or -1 when it did not end with one.
int RunFixed(const char *path, const char *a, const char *b, const char *c, const char *d) {
    return TLIBCProcExecl(path, TLIB_PROC_FLAGS_KEEP_CWD, a, b, c, d, static_cast<char *>(nullptr));
}

// The exit code as the wait status's high byte carries it.
int ExitCode(int status) {
    return (status >> 8) & 0xff;
}

// Writes the release list's lines for name into fd: the grep's exit code (0 when lines were
// found), or -1 when its output could not be taken whole.
int TakeListLines(const char *name, int fd) {
    char *const argv[] = {const_cast<char *>("/bin/grep"),
                          const_cast<char *>("-i"),
                          const_cast<char *>("-F"),
                          const_cast<char *>("--"),
                          const_cast<char *>(name),
                          const_cast<char *>(kChecksumListName),
                          nullptr};
    FILE *pipe = TLIBCProcPopenV(argv[0], "r", argv);
    if (pipe == nullptr) {
        return -1;
    }
    bool written = true;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        for (std::size_t done = 0; written && done < n;) {
            ssize_t w = write(fd, buffer + done, n - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            written = w > 0;
            done += w > 0 ? static_cast<std::size_t>(w) : 0;
        }
    }
    written = written && ferror(pipe) == 0;
    int status = TLIBCProcPclose(pipe);
    // A grep ended by a signal may not have searched the whole list.
    if (!written || status < 0 || WIFSIGNALED(status)) {
        return -1;
    }
    return ExitCode(status);
}

// The installed boot loader's version, read from the factory partition. A partition without
// one takes the release's as its own, so only the build threshold can then ask for an
// upgrade.
int InstalledVersion() {
    BootMediaMount factory(BootMediaMount::Partition::Factory);
    if (!factory.Mount()) {
        UPDT_LOG_ERR("Failed to mount factory partition");
        return kInstalledUnknown;
    }
    if (!UPDTPathExists(kInstalledGrubVersion)) {
        UPDT_LOG_ERR("GRUB version file %s does not exist", kInstalledGrubVersion);
        if (!UPDTPathExists(kGrubVersionFile)) {
            UPDT_LOG_ERR("new GRUB version file does not exist");
            return kInstalledUnknown;
        }
        // A write to the partition like any other: backed up first, whole or not at all.
        bool inPlace = false;
        if (UPDTGuardFactoryWrite() &&
            UPDTReplaceFile(kGrubVersionFile, kInstalledGrubVersion, &inPlace) == 0) {
            (void)UPDTSyncRenames(kBootMountPoint, {kInstalledGrubVersion});
        }
    }
    int version = ReadGrubVersion(kInstalledGrubVersion);
    if (version < 0) {
        UPDT_LOG_ERR("Failed to get old GRUB version");
        return kInstalledUnknown;
    }
    return version;
}

int PackageVersion() {
    if (!UPDTPathExists(kGrubVersionFile)) {
        UPDT_LOG_ERR("GRUB version file does not exist");
        return kPackageUnknown;
    }
    int version = ReadGrubVersion(kGrubVersionFile);
    if (version < 0) {
        UPDT_LOG_ERR("Failed to get build number");
        return kPackageUnknown;
    }
    return version;
}

// Writes the boot loader and its list into "EFI/boot/" of the mounted factory partition:
// 1, or -1 on a failure of any step. The version file is written by the caller only once
// the written loader verified, so that a retry after a failed verification still sees the
// old version and writes the loader again.
int WriteBootLoader(bool oldModel, const char *source) {
    // What the partition holds goes to the backup before anything of it is replaced.
    if (!UPDTGuardFactoryWrite()) {
        UPDT_LOG_ERR("fail to back up the factory partition before the boot loader is written");
        return -1;
    }
    // The scratch list is read back onto the boot medium: made afresh by this run in its own
    // directory, where nobody else can plant the name, and gone again on every way out.
    const std::string scratchList = UPDTScratchPath(kScratchListName);
    kelo::ScopedUnlink scratchGuard(scratchList.c_str());
    kelo::UniqueFd scratch(UPDTCreateFresh(scratchList.c_str(), 0600));
    if (!scratch) {
        UPDT_LOG_ERR("Failed to get checksum, Error[%d]", -1);
        return -1;
    }
    int rc = TakeListLines(source, scratch.get());
    if (scratch.close() != 0 && rc == 0) {
        rc = -1;
    }
    if (rc != 0) {
        UPDT_LOG_ERR("Failed to get checksum, Error[%d]", rc);
        return -1;
    }
    if (oldModel) {
        // The loader is installed under the current name, and its list must name it so.
        rc = TLIBCFileReplaceSubStr(scratchList.c_str(), kOldModelLoader, kLoaderName);
        if (rc < 0) {
            UPDT_LOG_ERR("Failed to get checksum at replace step, Error[%d]", ExitCode(rc));
            return -1;
        }
    }
    (void)RunFixed("/bin/mkdir", "-p", "--", kLoaderDir, nullptr);
    // The loader is what the machine starts from: it is written whole under a temporary name
    // and synced before it takes the old one's name, so an interruption leaves the old loader
    // or the new one, never a part. The list follows it, and the directory is synced last.
    bool inPlace = false;
    rc = UPDTReplaceFile(source, kBootLoaderTarget, &inPlace);
    if (inPlace) {
        UPDT_LOG_ERR("no room on %s for a second copy of %s: written in place", kLoaderDir,
                     kLoaderName);
    }
    // The error number is the one a failed copy command reports, 1; the cause follows it.
    if (rc != 0) {
        UPDT_LOG_ERR("Failed to update GRUB, Error[%d]", 1);
        UPDT_LOG_ERR("write %s: %s", kBootLoaderTarget, strerror(rc));
        return -1;
    }
    rc = UPDTReplaceFile(scratchList, kLoaderList, &inPlace);
    if (rc == 0) {
        rc = UPDTSyncRenames(kLoaderDir, {kBootLoaderTarget, kLoaderList});
    }
    if (rc != 0) {
        UPDT_LOG_ERR("Failed to update checksum, Error[%d]", 1);
        UPDT_LOG_ERR("write %s: %s", kLoaderList, strerror(rc));
        return -1;
    }
    return 1;
}

}  // namespace

int UPDTGrubUpgrade() {
    int installed = 0;
    bool installedKnown = false;
    if (!UPDTPathExists(kLoaderName)) {
        UPDT_LOG_ERR("GRUB upgrade needed file %s does not exist", kLoaderName);
        installed = kInstalledAssumed;
        installedKnown = true;
    }
    char model[kModelSize] = {};
    if (KELOHWVersionGet(model, sizeof model) != 0) {
        UPDT_LOG_ERR("Failed to get HW version");
        return 0;
    }
    model[kModelSize - 1] = '\0';
    CutLineEnd(model);
    const bool oldModel = IsOldModel(model);
    const char *source = oldModel ? kOldModelLoader : kLoaderName;
    const int threshold = oldModel ? kOldModelThreshold : kCurrentThreshold;

    char build[kBuildNumberSize] = {};
    if (TLIBCFileGetKeyValue(kSystemVersionFile, kBuildNumberKey, build, sizeof build, 0) <= 0) {
        UPDT_LOG_ERR("Failed to get build number");
        return 0;
    }
    if (!installedKnown) {
        installed = InstalledVersion();
    }
    const int package = PackageVersion();
    const long buildNumber = strtol(build, nullptr, 10);

    BootMediaMount factory(BootMediaMount::Partition::Factory);
    if (!factory.Mount()) {
        UPDT_LOG_ERR("Failed to mount factory partition");
        return -1;
    }
    if (!(threshold > buildNumber || installed < package)) {
        return 0;
    }
    return WriteBootLoader(oldModel, source);
}
