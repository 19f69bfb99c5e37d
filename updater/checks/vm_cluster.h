// The virtual-machine cluster this host may belong to.
#ifndef UPDATER_CHECKS_VM_CLUSTER_H
#define UPDATER_CHECKS_VM_CLUSTER_H

// 1 when this host is a member of a VM cluster.
[[nodiscard]] int IsVMClusterMember();
// Prepares the cluster for the upgrade: 0 or 1 go on; 2 refused, 3 version mismatch, other
// values other failures.
[[nodiscard]] int VMClusterUpgradePrepare();
[[nodiscard]] int PreHookVMClusterPrepare();
[[nodiscard]] int PostHookVMClusterRollback();

#endif
