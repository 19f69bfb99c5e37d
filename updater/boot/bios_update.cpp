#include "updater/updater.h"

// The BIOS update is not built yet: the mode ends at once.
int UPDTBiosUpdate() {
    return 0;
}
