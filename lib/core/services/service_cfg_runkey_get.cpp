/*
 * Reduces two string settings of a service, auto_start and pause, to one run state. auto_start
 * decides first, and pause matters only when that is "yes": "yes" with pause "yes" gives the
 * paused state, "no" wins over either.
 */
#include "core/services/service_cfg_internal.h"
#include "core/text/ascii_internal.h"

namespace {

// Values of more than five bytes are cut: "pause1" reads as "pause".
constexpr int kValueSize = 6;

}  // namespace

extern "C" int TLIBCServiceCfgRunkeyGet(const char *service, int *state) {
    if (service == nullptr || state == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char autoStart[kValueSize] = "";
    char pause[kValueSize] = "";
    int found = TLIBCServiceCfgStringValueGet(service, "auto_start", autoStart, kValueSize);
    if (found < 0) {
        return -1;
    }
    if (found == 0) {
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return -1;
    }
    // A missing pause returns 0 and leaves the buffer empty, which reads as not paused. A value
    // that is not a string fails the call, even when auto_start is "no".
    if (TLIBCServiceCfgStringValueGet(service, "pause", pause, kValueSize) < 0) {
        return -1;
    }
    if (kelo::EqualsIgnoringAsciiCase(autoStart, "yes")) {
        *state = kelo::EqualsIgnoringAsciiCase(pause, "yes") ? TLIB_SERVICE_RUN_PAUSE
                                                             : TLIB_SERVICE_RUN_AUTO_START;
    } else if (kelo::EqualsIgnoringAsciiCase(autoStart, "no")) {
        *state = TLIB_SERVICE_RUN_NO;
    } else if (kelo::EqualsIgnoringAsciiCase(autoStart, "pause")) {
        *state = TLIB_SERVICE_RUN_PAUSE;
    } else {
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return -1;
    }
    return 0;
}
