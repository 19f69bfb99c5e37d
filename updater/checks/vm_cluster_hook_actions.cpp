// The VM-cluster hook actions.
#include "updater/checks/vm_cluster.h"

// Not built yet: each succeeds without acting, as on a host outside a VM cluster.
int PreHookVMClusterPrepare() {
    return 0;
}

int PostHookVMClusterRollback() {
    return 0;
}
