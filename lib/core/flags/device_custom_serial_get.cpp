/*
 * Picks the source of the custom serial: a running pair first, then failure on a dual-head model,
 * else the kernel.
 */
#include "core/flags/flags_internal.h"

namespace {

constexpr int kPairCustomSerial = 1;

}  // namespace

extern "C" int TLIBCDeviceCustomSerialGet(char *buffer, int size) {
    if (TLIBCHAIsRunning() == 1) {
        return HAGetSerialNumber(kPairCustomSerial, buffer, size);
    }
    if (TLIBCConfSupportDualHead() == 1) {
        return -1;
    }
    return TLIBCSerialNumberGet(buffer, size, TLIB_SERIAL_KERNEL_CUSTOM);
}
