#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/firmware_writer.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/updater.h"

namespace {

constexpr char kErrStateFile[] = "bios_update";

constexpr char kBiosImage[] = "bios.ROM";
constexpr char kPlatformIni[] = "platform.ini";
constexpr char kFlashTool[] = "H2OFFT-Lx64";
constexpr char kFlashToolPath[] = "./H2OFFT-Lx64";

// The package's module pairs: one built for kernel 3.2.40, one for any other kernel.
constexpr char kOldKernelRelease[] = "3.2.40";
constexpr char kIsflOldKernel[] = "isfl_drv_x64_3_2_40.ko";
constexpr char kLfddOldKernel[] = "lfdd_drv_3_2_40.ko";
constexpr char kIsflModule[] = "isfl_drv_x64.ko";
constexpr char kLfddModule[] = "lfdd_drv.ko";
constexpr char kInstalledIsfl[] = "/lib/modules/isfl_drv_x64.ko";
constexpr char kInstalledLfdd[] = "/lib/modules/lfdd_drv.ko";
constexpr char kIsflName[] = "isfl_drv";
constexpr char kLfddName[] = "lfdd_drv";

constexpr char kMemNode[] = "/dev/mem";
constexpr char kIsflNode[] = "/dev/isfl";
constexpr mode_t kNodeMode = S_IFCHR | 0640;

// The kernel's own copy of the release text uname reports.
constexpr char kKernelReleaseFile[] = "/proc/sys/kernel/osrelease";
// As uname's release field.
constexpr std::size_t kReleaseSize = 65;

// The flash tool's exit codes that mean the BIOS was written.
constexpr int kFlashDone = 0;
constexpr int kFlashDoneCode5 = 5;
constexpr int kFlashDoneCode7 = 7;

// The modules are loaded only for the flash; unloading modules that were never loaded is
// harmless, so every way out of the update unloads both.
class ModuleUnload {
  public:
    ModuleUnload() = default;
    ModuleUnload(const ModuleUnload &) = delete;
    ModuleUnload &operator=(const ModuleUnload &) = delete;
    ~ModuleUnload() {
        for (const char *name : {kIsflName, kLfddName}) {
            (void)UPDTRunCommand({"/sbin/rmmod", name}, CommandOutput{}, CommandLog::None);
        }
    }
};

// The kernel's release text: false when it cannot be read.
bool ReadKernelRelease(char (&release)[kReleaseSize]) {
    kelo::UniqueFd fd(open(kKernelReleaseFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    ssize_t n;
    do {
        n = read(fd.get(), release, sizeof release - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return false;
    }
    release[n] = '\0';
    release[strcspn(release, "\n")] = '\0';
    return true;
}

// Copies the package's module pair for this kernel to the installed paths, isfl first.
bool InstallModules(const char *dir, const char *release) {
    const char *isfl = kIsflModule;
    const char *lfdd = kLfddModule;
    if (strstr(release, kOldKernelRelease) != nullptr) {
        isfl = kIsflOldKernel;
        lfdd = kLfddOldKernel;
    } else {
        UPDT_LOG_ERR("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
    }
    const char *pairs[][2] = {{isfl, kInstalledIsfl}, {lfdd, kInstalledLfdd}};
    for (const auto &pair : pairs) {
        std::string source = std::string(dir) + "/" + pair[0];
        if (UPDTRunCommand({"/bin/cp", "--", source, pair[1]}, CommandOutput{}, CommandLog::None) !=
            0) {
            UPDT_LOG_ERR("driver module copy fail");
            return false;
        }
    }
    return true;
}

// A node left by an earlier run (or by the system) is the one wanted.
bool MakeNode(const char *path, dev_t device) {
    if (mknod(path, kNodeMode, device) != 0 && errno != EEXIST) {
        UPDT_LOG_ERR("fail to mknod %s, errno=%d", path, errno);
        return false;
    }
    return true;
}

// Only a tool that ran to its end and said the BIOS was written counts: one killed by a
// signal may have left it half written.
bool Flash() {
    const std::vector<std::string> argv = {kFlashToolPath, kBiosImage, "-BIOS", "-ALL", "-N"};
    // Start of the flash: whatever must know that a flash is under way learns it before this
    // call.
    int status = UPDTRunFirmwareWriter(argv);
    // End of the flash, here also when the tool never started (-1).
    if (status >= 0 && WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == kFlashDone || code == kFlashDoneCode5 || code == kFlashDoneCode7) {
            return true;
        }
    }
    TLIBCErrSet(ERR_EXEC_FAILED, kErrStateFile, __LINE__);
    UPDT_LOG_ERR("%s failed!", UPDTCommandText(argv).c_str());
    return false;
}

}  // namespace

bool UPDTReleaseCarriesBios() {
    return access(kBiosImage, F_OK) == 0;
}

int UPDTBiosUpdate() {
    ModuleUnload unload;
    if (!UPDTReleaseCarriesBios()) {
        UPDT_LOG_ERR(
            "No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    }
    char release[kReleaseSize];
    if (!ReadKernelRelease(release)) {
        UPDT_LOG_ERR("fail to get architecture type");
        return -1;
    }
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof dir) == nullptr) {
        UPDT_LOG_ERR("fail to get current directory, errno=%d", errno);
        return -1;
    }
    if ((access(kInstalledIsfl, F_OK) != 0 || access(kInstalledLfdd, F_OK) != 0) &&
        !InstallModules(dir, release)) {
        return -1;
    }
    for (const char *needed : {kPlatformIni, kFlashTool, kInstalledIsfl, kInstalledLfdd}) {
        if (access(needed, F_OK) != 0) {
            UPDT_LOG_ERR("Bios upgrade needed file is not exist");
            return -1;
        }
    }
    if (!MakeNode(kMemNode, makedev(1, 1)) || !MakeNode(kIsflNode, makedev(100, 0))) {
        return -1;
    }
    for (const char *module : {kInstalledIsfl, kInstalledLfdd}) {
        if (UPDTRunCommand({"/sbin/insmod", module}, CommandOutput{}, CommandLog::None) != 0) {
            UPDT_LOG_ERR("insert module failed!");
            return -1;
        }
    }
    if (!Flash()) {
        return -1;
    }
    return 0;
}
