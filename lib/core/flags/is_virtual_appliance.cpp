#include "core/core.h"

// The updater runs on appliance hardware only.
extern "C" int TLIBCIsVirtualAppliance(void) {
    return 0;
}
