#include "updater/updater.h"

// The prechecks are not built yet: the mode ends at once.
int RunPreUpdateChecks() {
    return 0;
}
