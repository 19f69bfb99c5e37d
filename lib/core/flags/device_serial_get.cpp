#include "core/flags/flags_internal.h"

namespace {

constexpr int kPairSerial = 0;

}  // namespace

extern "C" int TLIBCDeviceSerialGet(char *buffer, int size) {
    // A pair answers with its own serial number, whichever node asks.
    if (TLIBCHAIsRunning() == 1) {
        return HAGetSerialNumber(kPairSerial, buffer, size);
    }
    // Outside a running pair, a dual-head platform has no device serial to give.
    if (TLIBCConfSupportDualHead() == 1) {
        return -1;
    }
    if (TLIBCIsVirtualAppliance() == 1) {
        return TLIBCVirtualSerialGet(buffer, size);
    }
    return TLIBCSerialNumberGet(buffer, size, TLIB_SERIAL_KERNEL);
}
