/*
 * Looks up "supportraid" once per process and repeats that answer afterwards.
 */
#include "core/core.h"

extern "C" int TLIBCConfSupportRaid(void) {
    static bool known = false;
    static int value = 0;
    if (!known) {
        value = TLIBCConfKeyIsYes("supportraid");
        known = true;
    }
    return value;
}
