// The pre-hooks of a high-availability pair.
#include "updater/hooks/hook_table.h"

// Not built yet: each hook succeeds without acting, as on a host outside a pair.
int PreHookHAUpgradeHandler() {
    return 0;
}

int PreHookHAPatchCheckHandler() {
    return 0;
}

int PreHookHARemoteDiskInfo() {
    return 0;
}

int PreHookKPTISync() {
    return 0;
}
