// The compiled-in hook tables, in the order their actions run.
#include "updater/hooks/hook_table.h"
#include "updater/checks/vm_cluster.h"

// Order matters: a hard failure keeps later entries from running. On build 24000 the 23722 entry
// is skipped and the 25000 one runs.
const HookEntry PreHookTable[] = {
    {0, PreHookVMClusterPrepare, HOOK_TYPE_HARD},
    {0, PreHookHAUpgradeHandler, HOOK_TYPE_HARD},
    {0, PreHookHAPatchCheckHandler, HOOK_TYPE_HARD},
    {0, PreHookHARemoteDiskInfo, HOOK_TYPE_HARD},
    {23722, UpdateKeloPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, PreHookKPTISync, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

// RunHookTable ignores the type here: failures are only logged.
const HookEntry PostHookTable[] = {
    {0, PostHookVMClusterRollback, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
