#include "updater/boot/boot_steps.h"

// The boot-loader script step is not built yet: nothing to run.
int UPDTRunBootLoaderScript() {
    return 0;
}
