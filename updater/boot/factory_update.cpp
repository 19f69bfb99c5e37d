#include "updater/boot/boot_steps.h"
#include "updater/updater.h"

// The factory partition update is not built yet: the mode ends at once.
int UPDTFactoryUpdate(int * /*stop*/) {
    return 0;
}

// Not built yet either: nothing to update.
int UPDTFactorySpecialUpdate() {
    return 0;
}
