// The virtual-machine cluster this host may belong to: whether the new release is compatible
// with it, the checks the precheck runs, and the preparation that the update and its hooks
// drive. The cluster's own tools, from the VirtHost package, decide everything about the
// cluster; these functions only call them and read their exit statuses.
#ifndef UPDATER_CHECKS_VM_CLUSTER_H
#define UPDATER_CHECKS_VM_CLUSTER_H

// 1 when this host is a member of a VM cluster ("runccc" is "yes" in the cluster info), else 0.
[[nodiscard]] int IsVMClusterMember();
// 1 when the cluster is already being upgraded incompatibly, else 0.
[[nodiscard]] int IsClusterIncompatibleUpgrading();

// The installed build and small-fix numbers: 0, or -1 when the build number cannot be read
// (a missing small-fix number is logged and counts as 0) or an out-parameter is missing.
[[nodiscard]] int GetCurrentVersionNumbers(int *build, int *smallfix);
// The lowest build the cluster accepts and, for exactly that build, the lowest small-fix: the
// override file's record when it holds both, else 23527 and 0. 0, or -1 for a missing
// out-parameter.
[[nodiscard]] int GetCompatibilityRecord(int *vernum, int *critnum);
// 0 compatible, 2 incompatible, 1 the installed version cannot be read.
[[nodiscard]] int CheckClusterCompatibleVersion();

// 0 pass, 1 cluster not healthy, 2 virtual machines still running, -1 error.
[[nodiscard]] int VMClusterPreHardCheck();
// 0 nothing to tell, 1 the host will enter the incompatible state, -1 error.
[[nodiscard]] int VMClusterPreSoftCheck();
// 0 done or not needed, 1 cluster already upgrading incompatibly, 4 preparation failed or no
// tool, another positive value the preparation tool's result, -1 error.
[[nodiscard]] int VMClusterUpgradePrepare();
// Asks the guest tool to shut the cluster's guests down; a failure is only logged.
void ShutdownClusterGuests();
// 0 when the cluster tool ran its rollback (whatever it reported), -1 otherwise.
[[nodiscard]] int RollbackVMClusterUpgradePrepare();

// Hook actions. The pre-hook: 0 to go on, or the update error code 56, 57 or 58. The
// post-hook: 0, or -1 when the rollback could not be done.
[[nodiscard]] int PreHookVMClusterPrepare();
[[nodiscard]] int PostHookVMClusterRollback();

#endif
