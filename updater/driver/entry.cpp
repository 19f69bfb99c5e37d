// The entry point: records the start of the run, sets the run settings to their defaults,
// parses the options and hands over to exactly one run mode.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/core.h"
#include "updater/base/exit_status.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/base/run_lock.h"
#include "updater/boot/checksum.h"
#include "updater/driver/bios_mode.h"
#include "updater/driver/factory_mode.h"
#include "updater/driver/settle_update.h"
#include "updater/updater.h"

namespace {

constexpr const char kOptionString[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr std::size_t kRecoveryRootSize = 32;
constexpr std::size_t kRecoveryPathSize = 1024;
constexpr const char kInitrdPath[] = "/initrd";
constexpr const char kDisableNcqScript[] = "/usr/kelo/etc/rc.d/J30DisableNCQ.sh";
constexpr const char kRecoveryPatchDir[] = "/.kelo/patch";
constexpr const char kShell[] = "/bin/sh";

// A run refused because another one is running exits with the code a caller already takes
// for "the boot media could not be had": the update's 21 when it cannot mount the boot
// partition before it writes anything (refused while another writer holds it).
constexpr int kBusyStatus = UPDT_ERR_BOOT_MEDIA;

// The banner: a fixed text, the build date and another fixed text (19 and 36 characters).
constexpr const char kBannerHead[] = "OVX system updater ";
constexpr const char kBuildDate[] = "Jun 23 2020";
constexpr const char kBannerTail[] = ", boot media and system staging tool";
static_assert(sizeof kBannerHead - 1 == 19 && sizeof kBannerTail - 1 == 36);

constexpr const char *kUsageLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to KeloUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

void PrintUsage() {
    for (const char *part : {kBannerHead, kBuildDate, kBannerTail}) {
        for (const char *c = part; *c != '\0'; ++c) {
            putchar(*c);
        }
    }
    putchar('\n');
    for (const char *line : kUsageLines) {
        puts(line);
    }
    // The usage's lines are what callers read back; a person at a terminal also gets what
    // each exit status means.
    if (isatty(STDOUT_FILENO) == 1) {
        std::size_t count = 0;
        const UPDTExitStatusRow *rows = UPDTExitStatuses(&count);
        puts("exit statuses:");
        for (std::size_t i = 0; i < count; ++i) {
            printf(" %3d: %s\n", rows[i].status, rows[i].meaning);
        }
        puts("See updater(8).");
    }
}

// The model boots from eMMC: a group update then stages to "/tmp".
constexpr const char kEmmcBootKey[] = "support_emmc_boot";

// Every run that may write settles an update an earlier run left unfinished before it does
// anything else; one that cannot settle it writes nothing.
bool SettledFirst() {
    UpdateRecord record;
    return UPDTSettleUnfinishedUpdate(&record) != Settled::Stuck;
}

void RunDisableNcqScript() {
    if (access(kDisableNcqScript, F_OK) != 0) {
        return;
    }
    // A fixed path of the appliance's own; no outside text reaches the shell.
    int status = UPDTRunCommandStatus({kShell, "-c", kDisableNcqScript});
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        UPDT_LOG_ERR("Disable NCQ done");
    }
}

void RestoreChildSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Cannot fail for a valid signal with the default action.
    (void)sigaction(SIGCHLD, &action, nullptr);
}

// The language code names a directory of the release's texts: a code that could name any
// other path ("../..") keeps the language as it was.
bool IsLanguageCode(const char *code) {
    if (*code == '\0') {
        return false;
    }
    for (const char *c = code; *c != '\0'; ++c) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        bool digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '_' && *c != '-') {
            return false;
        }
    }
    return true;
}

void SetLanguage(const char *argument) {
    char code[kLanguageSize];
    UPDTCopyCut(code, sizeof code, argument);
    if (!IsLanguageCode(code)) {
        UPDT_LOG_ERR("updater: invalid language [%s], keep [%s]", code, UPDTLanguage);
        return;
    }
    UPDTCopyCut(UPDTLanguage, sizeof UPDTLanguage, code);
}

// Bad options end the run before any work: the caller sees A:-21 and status 255. While an
// update runs the progress record is its own, and the run is refused like any other.
int OptionError(RunLock &lock) {
    if (!lock.Take()) {
        return kBusyStatus;
    }
    UPDTSetProgress('A', -UPDT_ERR_BOOT_MEDIA);
    return -1;
}

enum class Mode { DiskCheck, RecoveryCheck, Prechecks, PreHooks, PostHooks, Update };

// Which modes wait for no other run: those that only read. The recovery check verifies a
// copy (its scratch file is made afresh by every verifier and never read back), the
// prechecks write only their own verdict file, and the usage prints. Every other mode
// writes the boot media, the volume, "/tmpRoot" or the progress file, and runs alone: the
// disk check mounts and unmounts "/tmpRoot", which a network install's update is using, and
// the hooks re-key the vault on the boot partition.
bool RunsAlone(Mode mode) {
    return mode != Mode::RecoveryCheck && mode != Mode::Prechecks;
}

}  // namespace

int UPDTRecoveryCheck(const char *root) {
    char path[kRecoveryPathSize];
    snprintf(path, sizeof path, "%s%s", root, kRecoveryPatchDir);
    if (KELOBootVerifyPatch(path) != 0) {
        UPDT_LOG_ERR("fail to verify recover patch at %s", path);
        return -1;
    }
    return 0;
}

int UPDTMain(int argc, char **argv) {
    // A caller that ignores SIGCHLD hands that on through exec; the kernel would then reap
    // every child and each would look successful. Before any child runs.
    RestoreChildSignal();
    if (int err = UPDTTieChildrenToRun(); err != 0) {
        UPDT_LOG_ERR("Failed to register fork handler (%s)", strerror(err));
    }
    UPDTEmmcBoot = TLIBCConfKeyIsYes(kEmmcBootKey);
    UPDT_LOG_ERR("Start of the updater...");
    UPDTWriteLog("Start of the update...");

    UPDTCopyCut(UPDTVolumePath, sizeof UPDTVolumePath, kDefaultVolumePath);
    UPDTCopyCut(UPDTLanguage, sizeof UPDTLanguage, kDefaultLanguage);
    UpdateOptions update;
    bool diskCheck = false, recoveryCheck = false, prechecks = false;
    bool preHooks = false, postHooks = false;
    char recoveryRoot[kRecoveryRootSize] = {};
    // Held until the process ends.
    RunLock lock;

    int option;
    while ((option = getopt(argc, argv, kOptionString)) != -1) {
        switch (option) {
            case 'h':
                PrintUsage();
                return 0;
            case 'g':
                UPDTGroupUpdate = 1;
                if (UPDTEmmcBoot) {
                    UPDTCopyCut(UPDTVolumePath, sizeof UPDTVolumePath, "/tmp");
                }
                break;
            case 'v':
                UPDTCopyCut(UPDTVolumePath, sizeof UPDTVolumePath, optarg);
                break;
            case 'r':
                UPDTCopyCut(UPDTVolumePath, sizeof UPDTVolumePath, optarg);
                update.smallUpdate = true;
                break;
            case 'd':
                UPDTCopyCut(UPDTVolumePath, sizeof UPDTVolumePath, optarg);
                diskCheck = true;
                break;
            case 'a':
                UPDTCopyCut(recoveryRoot, sizeof recoveryRoot, optarg);
                recoveryCheck = true;
                break;
            case 'x':
                update.extractArchive = true;
                break;
            case 's':
                update.finalLetterS = true;
                break;
            case 'i':
                update.migrationBackup = true;
                break;
            case 'p':
                UPDTCopyCut(UPDTProgramPath, sizeof UPDTProgramPath, argv[0]);
                prechecks = true;
                break;
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    preHooks = true;
                } else if (strcmp(optarg, "post") == 0) {
                    postHooks = true;
                } else {
                    UPDT_LOG_ERR("updater: invalid option for -k [pre/post]");
                    return OptionError(lock);
                }
                break;
            case 'l':
                if (optarg[0] != '\0') {
                    SetLanguage(optarg);
                }
                break;
            case 'f':
                // The option's own argument: the second command-line word is only the directory
                // when -f is written first.
                return lock.Take() ? UPDTRunFactoryMode(optarg) : kBusyStatus;
            case 'b':
                return lock.Take() ? UPDTRunBiosMode(optarg) : kBusyStatus;
            default:
                UPDT_LOG_ERR("updater: invalid option [%c]", option);
                return OptionError(lock);
        }
    }

    if (access(kInitrdPath, F_OK) != 0) {
        UPDTNetworkInstall = 1;
    }
    if (diskCheck && !UPDTNetworkInstall) {
        UPDT_LOG_ERR("Bad parameters: is network install: %d", UPDTNetworkInstall);
        return -1;
    }
    Mode mode = Mode::Update;
    if (diskCheck) {
        mode = Mode::DiskCheck;
    } else if (recoveryCheck) {
        mode = Mode::RecoveryCheck;
    } else if (!UPDTNetworkInstall) {
        // In a network install these options are ignored and the update runs.
        mode = prechecks   ? Mode::Prechecks
               : preHooks  ? Mode::PreHooks
               : postHooks ? Mode::PostHooks
                           : Mode::Update;
    }
    if (RunsAlone(mode) && !lock.Take()) {
        return kBusyStatus;
    }
    if (UPDTNetworkInstall) {
        RunDisableNcqScript();
    }
    switch (mode) {
        case Mode::DiskCheck:
            return UPDTDiskCheck();
        case Mode::RecoveryCheck:
            return UPDTRecoveryCheck(recoveryRoot);
        case Mode::Prechecks:
            return RunPreUpdateChecks();
        case Mode::PreHooks:
            return SettledFirst() ? RunVersionHooks(HookType::Pre) : UPDT_ERR_BOOT_MEDIA;
        case Mode::PostHooks:
            return SettledFirst() ? RunVersionHooks(HookType::Post) : UPDT_ERR_BOOT_MEDIA;
        case Mode::Update:
            break;
    }
    return UPDTRunUpdate(update, argv[0]);
}
