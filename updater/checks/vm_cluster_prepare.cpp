// The cluster's upgrade preparation, its rollback, and the hook actions that drive them.
#include "core/core.h"
#include "updater/base/log.h"
#include "updater/base/path_exists.h"
#include "updater/checks/vm_cluster.h"
#include "updater/checks/vm_cluster_internal.h"
#include "updater/updater.h"

using namespace vm_cluster;

namespace {

// Results of the preparation. A prepare tool's own exit status is passed on unchanged, so 1, 2 and
// 3 can come from the tool as well; renumbering them would change how the hook reads it.
constexpr int kPrepareFailed = 4;
constexpr int kPrepareRefused = 2;
constexpr int kPrepareVersionMismatch = 3;
constexpr int kAlreadyUpgrading = 1;

// The preparation: the first tool present, the system's before the package's, then the
// cluster tool's own option. -1 when none is present or the one found could not run.
int RunPrepareTool() {
    for (const char *tool : {kSystemPrepareTool, kPackagePrepareTool}) {
        if (UPDTPathExists(tool)) {
            return RunTool({tool});
        }
    }
    if (UPDTPathExists(kClusterTool)) {
        return RunTool({kClusterTool, kOptionPrepare});
    }
    UPDT_LOG_ERR("Failed to find upgrade prepare binary");
    return -1;
}

}  // namespace

void ShutdownClusterGuests() {
    UPDT_LOG_ERR("Start to shutdown guests before upgrading");
    if (!UPDTPathExists(kGuestTool)) {
        UPDT_LOG_ERR("Failed to exec %s, file not exist", kGuestTool);
        return;
    }
    if (RunTool({kGuestTool, "-S"}) < 0) {
        UPDT_LOG_ERR("Failed to shutdown guests before upgrading");
    }
}

int VMClusterUpgradePrepare() {
    UPDT_LOG_ERR("CCC host upgrade preparing...");
    if (IsClusterIncompatibleUpgrading()) {
        UPDT_LOG_ERR("Cluster is already under incompatible upgrading...");
        return kAlreadyUpgrading;
    }
    int compatibility = NewVersionCompatibility();
    if (compatibility == kCompatible) {
        UPDT_LOG_ERR("New version OVX is compatible with current cluster");
        ShutdownClusterGuests();
        return 0;
    }
    if (compatibility != kIncompatible) {
        UPDT_LOG_ERR("Failed to check compatible version");
        return -1;
    }
    UPDT_LOG_ERR("New version OVX is INCOMPATIBLE");
    if (UPDTPathExists(kClusterTool)) {
        int size = RunTool({kClusterTool, kOptionClusterSize});
        if (size == kSingleHost) {
            UPDT_LOG_ERR("New version OVX is incompatible but is in single host mode");
            ShutdownClusterGuests();
            return 0;
        }
        if (size == kPackageTooOld) {
            UPDT_LOG_ERR("Old package version, skip check cluster size");
        } else if (size == kSizeUnknown || size < 0) {
            // A size query that could not run knows no more than one that could not count.
            UPDT_LOG_ERR("Failed to check cluster size");
            return -1;
        } else {
            UPDT_LOG_ERR("Cluster has %d member, need to do upgrade prepare", size);
        }
    }
    int result = RunPrepareTool();
    if (result < 0) {
        UPDT_LOG_ERR("CCC upgrade prepare failed");
        return kPrepareFailed;
    }
    if (result == 0) {
        UPDT_LOG_ERR("CCC upgrade prepare success");
        return 0;
    }
    UPDT_LOG_ERR("CCC upgrade prepare result[%d]", result);
    return result;
}

int RollbackVMClusterUpgradePrepare() {
    if (!UPDTPathExists(kClusterTool)) {
        UPDT_LOG_ERR("Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    int result = RunTool({kClusterTool, kOptionRollback});
    if (result < 0) {
        UPDT_LOG_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    UPDT_LOG_ERR("CCC upgrade prepare rollback result[%d]", result);
    return 0;
}

int PreHookVMClusterPrepare() {
    if (!IsVMClusterMember()) {
        return 0;
    }
    // The node's role is asked only while KHA runs. A passive node ends here with success and
    // leaves the cluster untouched; a host without KHA goes on to the preparation.
    if (TLIBCHAIsRunning() && !TLIBCHAIsActiveNode()) {
        UPDT_LOG_ERR("Passvie node for KHA, skip virtualization analyze");
        return 0;
    }
    switch (VMClusterUpgradePrepare()) {
        case 0:
        case kAlreadyUpgrading:
            return 0;
        case kPrepareRefused:
            return UPDT_ERR_VM_CLUSTER_REFUSED;
        case kPrepareVersionMismatch:
            return UPDT_ERR_VM_CLUSTER_VERSION;
        // Takes in kPrepareFailed, the -1 of a check that could not be made and tool statuses
        // above 3: a tool that exits with 7 ends here.
        default:
            return UPDT_ERR_VM_CLUSTER_OTHER;
    }
}

int PostHookVMClusterRollback() {
    if (!IsVMClusterMember()) {
        return 0;
    }
    int result = RollbackVMClusterUpgradePrepare();
    if (result != 0) {
        UPDT_LOG_ERR("Failed to rollback upgrade prepare, ret: %d", result);
        return -1;
    }
    return 0;
}
