// What the VM-cluster checks and the preparation share: the cluster package's files and tools,
// and how a tool's run is judged.
#ifndef UPDATER_CHECKS_VM_CLUSTER_INTERNAL_H
#define UPDATER_CHECKS_VM_CLUSTER_INTERNAL_H

#include <string>
#include <vector>

namespace vm_cluster {

inline constexpr char kClusterTool[] = "/var/packages/VirtHost/target/bin/keloccctool";
inline constexpr char kGuestTool[] = "/var/packages/VirtHost/target/bin/kelocccguest";
inline constexpr char kSystemPrepareTool[] = "/usr/kelo/bin/kelocccupgradeprepare";
inline constexpr char kPackagePrepareTool[] =
    "/var/packages/VirtHost/target/bin/kelocccupgradeprepare";

inline constexpr char kOptionClusterSize[] = "--cluster-size";
inline constexpr char kOptionAllVmStopped[] = "--is-all-vm-stop-in-cluster";
inline constexpr char kOptionPrepare[] = "--ovx-upgrade-prepare";
inline constexpr char kOptionRollback[] = "--ovx-upgrade-prepare-rollback";

// Exit statuses of the cluster tool's queries.
inline constexpr int kSizeUnknown = 0;
inline constexpr int kSingleHost = 1;
inline constexpr int kPackageTooOld = 255;
inline constexpr int kAllStopped = 0;
inline constexpr int kNotHealthy = 1;
inline constexpr int kSomeRunning = 2;

// Results of CheckClusterCompatibleVersion.
inline constexpr int kCompatible = 0;
inline constexpr int kUnreadable = 1;
inline constexpr int kIncompatible = 2;

// Runs a tool of the cluster package: its exit status (0 to 255), or -1 when it could not be
// started, was ended by a signal or could not be waited for. A tool that exists but cannot be
// started is a failed run, never an exit status: the package's "too old to answer" is 255,
// and a runner that reported a failed start as 255 would let a check pass that asked nothing.
int RunTool(const std::vector<std::string> &argv);

// CheckClusterCompatibleVersion, except that the forced-incompatible marker makes any host
// incompatible.
int NewVersionCompatibility();

}  // namespace vm_cluster

#endif
