#include "updater/updater.h"

// The hook tables are not built yet: the mode ends at once.
int RunVersionHooks(HookType /*type*/) {
    return 0;
}
