#include "updater/checks/vm_cluster.h"

// The cluster checks are not built yet: no host counts as a member.
int IsVMClusterMember() {
    return 0;
}
int VMClusterUpgradePrepare() {
    return 0;
}
