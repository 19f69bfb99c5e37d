// The key vault's re-key hook.
#include "updater/hooks/hook_table.h"

// Not built yet: succeeds without touching the vault.
int UpdateKeloPKIVaultKey() {
    return 0;
}
