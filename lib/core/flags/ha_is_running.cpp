#include "core/flags/flags_internal.h"

namespace {

// Written by the high-availability service while it runs.
constexpr char kRunningMarker[] = "/tmp/.ha.running";
constexpr char kNotRunningMarker[] = "/tmp/.ha.not.running";

}  // namespace

extern "C" int TLIBCHAIsRunning(void) {
    if (TLIBCFileIsRegular(kRunningMarker) == 1) {
        return 1;
    }
    if (TLIBCFileIsRegular(kNotRunningMarker) == 1) {
        return 0;
    }
    // Switched on but not yet started: only the service itself says it runs, so no marker.
    if (TLIBCFileCheckKeyValue(kelo::flags::kDefaultsConf, "support_ha", kelo::flags::kYes, 0) ==
            1 &&
        TLIBCFileCheckKeyValue(kelo::flags::kLiveConf, "runha", kelo::flags::kYes, 0) == 1) {
        return 1;
    }
    // Something other than a regular file in the marker's place (a symbolic link left in the
    // world-writable directory) is not written through.
    if (!kelo::flags::MarkerExists(kNotRunningMarker)) {
        TLIBCFileTouch(kNotRunningMarker);  // the answer stands without the marker
    }
    return 0;
}
