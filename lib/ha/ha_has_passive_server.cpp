#include "ha/ha_internal.h"

extern "C" int HAHasPassiveServer(void) {
    switch (HAPairState()) {
        case HA_PAIR_BOTH_ONLINE:
        case HA_PAIR_OTHER:
            return 1;
        case HA_PAIR_SINGLE_NODE:
            return 0;
        default:
            return -1;  // a failed node or a cluster that does not run: not clear
    }
}
