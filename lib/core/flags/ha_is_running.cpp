#include "core/flags/flags_internal.h"

namespace {

// Written by the high-availability service while it runs.
constexpr char kRunningMarker[] = "/tmp/.ha.running";
constexpr char kNotRunningMarker[] = "/tmp/.ha.not.running";

}  // namespace

extern "C" int TLIBCHAIsRunning(void) {
    // "/tmp" is anyone's to write: a marker counts only when root put it there, so that
    // nobody else can switch the pair's serial number in or out.
    if (kelo::RootsRegularFileExists(kRunningMarker)) {
        return 1;
    }
    if (kelo::RootsRegularFileExists(kNotRunningMarker)) {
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
