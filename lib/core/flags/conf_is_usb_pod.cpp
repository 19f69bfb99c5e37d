/*
 * Reads the setting once per process; later changes to it go unseen.
 */
#include "core/core.h"

extern "C" int TLIBCConfIsUsbPod(void) {
    static bool known = false;
    static int value = 0;
    if (!known) {
        value = TLIBCConfKeyIsYes("usbpod");
        known = true;
    }
    return value;
}
