#include "updater/checks/vm_cluster.h"

#include <sys/wait.h>

#include <cstdlib>

#include "core/core.h"
#include "core/core_support.h"
#include "updater/base/log.h"
#include "updater/base/path_exists.h"
#include "updater/base/run_command.h"
#include "updater/checks/privilege_section.h"
#include "updater/checks/vm_cluster_internal.h"

namespace {

constexpr char kClusterInfo[] = "/usr/kelo/etc/ccc/cccinfo.conf";
constexpr char kUpgradingMarker[] = "/usr/kelo/etc/ccc/incompatible.upgrading";
constexpr char kForcedMarker[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr char kRecordOverride[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr char kSystemVersion[] = "/etc.defaults/VERSION";

constexpr int kBuildNumberSize = 64;
constexpr int kSmallFixNumberSize = 16;
constexpr int kRecordValueSize = 64;
constexpr int kDefaultVernum = 23527;
constexpr int kDefaultCritnum = 0;
constexpr int kDecimal = 10;

// The privilege section accepts only a function without arguments, so the path is fixed here.
// Every reader result other than 1 becomes 0.
int MemberTest() {
    return TLIBCFileCheckKeyValue(kClusterInfo, "runccc", "yes", 0) == 1 ? 1 : 0;
}

int UpgradingTest() {
    return UPDTPathExists(kUpgradingMarker) ? 1 : 0;
}

// Reads the leading decimal number and ignores what follows; text that does not start with one
// gives 0.
int ToNumber(const char *text) {
    return static_cast<int>(strtol(text, nullptr, kDecimal));
}

}  // namespace

namespace vm_cluster {

int RunTool(const std::vector<std::string> &argv) {
    int status = UPDTRunCommandStatus(argv);
    // WEXITSTATUS has a meaning only once WIFEXITED holds. The -1 lies outside 0 to 255, so
    // callers can tell a failed run by its sign.
    if (status < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int NewVersionCompatibility() {
    // Checked first: a forced host takes the incompatible path even when its version cannot
    // be read.
    if (kelo::RootsRegularFileExists(kForcedMarker)) {
        return kIncompatible;
    }
    return CheckClusterCompatibleVersion();
}

}  // namespace vm_cluster

using namespace vm_cluster;

namespace {

constexpr int kGateIncompatible = 1;

// The opening the hard and soft checks share: 0 when there is nothing to check (the cluster is
// already upgrading incompatibly, or the new version is compatible), -1 when compatibility
// cannot be told, kGateIncompatible when the check must ask the cluster.
int IncompatibleHost(const char *phase) {
    if (IsClusterIncompatibleUpgrading()) {
        UPDT_LOG_ERR("Cluster is already under incompatible upgrading during %s", phase);
        return 0;
    }
    int compatibility = NewVersionCompatibility();
    if (compatibility == kCompatible) {
        return 0;
    }
    // What is left is kUnreadable, whose value 1 equals kGateIncompatible; turning it into -1
    // keeps the callers from taking it for a reason to ask the cluster.
    if (compatibility != kIncompatible) {
        UPDT_LOG_ERR("Failed to check compatible version [%d]", compatibility);
        return -1;
    }
    return kGateIncompatible;
}

}  // namespace

int IsVMClusterMember() {
    return PrivilegeCriticalSection(MemberTest);
}

int IsClusterIncompatibleUpgrading() {
    return PrivilegeCriticalSection(UpgradingTest);
}

// The build number is required, the small fix optional: without one it counts as 0 and the call
// still succeeds. On -1 neither output has been written.
int GetCurrentVersionNumbers(int *build, int *smallfix) {
    if (build == nullptr || smallfix == nullptr) {
        UPDT_LOG_ERR("error parameter");
        return -1;
    }
    char buildText[kBuildNumberSize] = {};
    if (TLIBCFileGetKeyValue(kSystemVersion, "buildnumber", buildText, sizeof buildText, 0) <= 0) {
        UPDT_LOG_ERR("Get buildnumber fail[0x%04X %s:%d]", UPDT_ERR_STATE);
        return -1;
    }
    *build = ToNumber(buildText);
    char smallfixText[kSmallFixNumberSize] = {};
    if (TLIBCFileGetKeyValue(kSystemVersion, "smallfixnumber", smallfixText, sizeof smallfixText,
                             0) <= 0) {
        UPDT_LOG_ERR("Get smallfixnumber fail[0x%04X %s:%d]", UPDT_ERR_STATE);
        *smallfix = 0;
    } else {
        *smallfix = ToNumber(smallfixText);
    }
    return 0;
}

// The override replaces both numbers or neither: with vernum_compatible alone the threshold stays
// 23527:0. Only a null pointer gives -1.
int GetCompatibilityRecord(int *vernum, int *critnum) {
    if (vernum == nullptr || critnum == nullptr) {
        UPDT_LOG_ERR("error parameter");
        return -1;
    }
    *vernum = kDefaultVernum;
    *critnum = kDefaultCritnum;
    // Anyone may write in "/tmp": the override counts only as root's own file.
    if (!kelo::RootsRegularFileExists(kRecordOverride)) {
        return 0;
    }
    char vernumText[kRecordValueSize] = {};
    char critnumText[kRecordValueSize] = {};
    // The reader finds a key written with an empty value; that is no record either.
    if (TLIBCFileGetKeyValue(kRecordOverride, "vernum_compatible", vernumText, sizeof vernumText,
                             0) > 0 &&
        vernumText[0] != '\0' &&
        TLIBCFileGetKeyValue(kRecordOverride, "critnum_compatible", critnumText, sizeof critnumText,
                             0) > 0 &&
        critnumText[0] != '\0') {
        *vernum = ToNumber(vernumText);
        *critnum = ToNumber(critnumText);
        UPDT_LOG_ERR("use compatibility.record.overwrite.qc %d:%d", *vernum, *critnum);
    }
    return 0;
}

int CheckClusterCompatibleVersion() {
    int build = 0, smallfix = 0;
    if (GetCurrentVersionNumbers(&build, &smallfix) != 0) {
        return kUnreadable;
    }
    int vernum = kDefaultVernum, critnum = kDefaultCritnum;
    if (GetCompatibilityRecord(&vernum, &critnum) != 0) {
        return kUnreadable;
    }
    // The build decides and the small fix breaks a tie. Against 23527:0, build 23526 is
    // incompatible whatever its small fix, while 23527 with small fix 0 is compatible. Against an
    // override of 25000:3, build 25000 with small fix 2 is incompatible.
    if (build != vernum) {
        return build < vernum ? kIncompatible : kCompatible;
    }
    return smallfix < critnum ? kIncompatible : kCompatible;
}

int VMClusterPreHardCheck() {
    UPDT_LOG_ERR("CCC host upgrade pre-hardchecking...");
    if (int gate = IncompatibleHost("pre-hardcheck"); gate != kGateIncompatible) {
        return gate;
    }
    UPDT_LOG_ERR("New version OVX is INCOMPATIBLE");
    if (!UPDTPathExists(kClusterTool)) {
        return -1;
    }
    int size = RunTool({kClusterTool, kOptionClusterSize});
    if (size == kSingleHost) {
        return 0;
    }
    if (size == kPackageTooOld) {
        UPDT_LOG_ERR("Old package version, skip check cluster size");
        return 0;
    }
    // A size query that could not run knows no more than one that could not count.
    if (size == kSizeUnknown || size < 0) {
        UPDT_LOG_ERR("Failed to check cluster size");
        return -1;
    }
    UPDT_LOG_ERR("Cluster has %d member, need to check all vm stop", size);

    // A query that could not run is an unknown error too (-1).
    int stopped = RunTool({kClusterTool, kOptionAllVmStopped});
    switch (stopped) {
        case kAllStopped:
            return 0;
        case kNotHealthy:
            UPDT_LOG_ERR("Cluster is not health during precheck");
            return 1;
        case kSomeRunning:
            UPDT_LOG_ERR("Some vm are still running during precheck");
            return 2;
        case kPackageTooOld:
            UPDT_LOG_ERR("Old package version, skip check all vm stop");
            return 0;
        default:
            UPDT_LOG_ERR("Unknown error %d during precheck vm stop", stopped);
            return -1;
    }
}

int VMClusterPreSoftCheck() {
    UPDT_LOG_ERR("CCC host upgrade pre-softchecking...");
    if (int gate = IncompatibleHost("pre-softcheck"); gate != kGateIncompatible) {
        return gate;
    }
    if (!UPDTPathExists(kClusterTool)) {
        return -1;
    }
    int size = RunTool({kClusterTool, kOptionClusterSize});
    if (size == kSingleHost) {
        return 0;
    }
    if (size == kPackageTooOld) {
        UPDT_LOG_ERR("Old package version, skip softcheck cluster size");
        return -1;
    }
    if (size < 0) {
        return -1;
    }
    if (size == kSizeUnknown) {
        UPDT_LOG_ERR("Failed to softcheck cluster size");
        return 1;
    }
    UPDT_LOG_ERR("Cluster has %d member, need to softcheck", size);
    return 1;
}
