#include "core/flags/flags_internal.h"

namespace {

constexpr char kRunningMarker[] = "/tmp/.systemdr.running";
constexpr char kNotRunningMarker[] = "/tmp/.systemdr.not.running";

}  // namespace

// No memory cache: the markers alone keep the answer, for this process and every other.
extern "C" int TLIBCConfSystemDRRunning(void) {
    if (kelo::flags::MarkerExists(kRunningMarker)) {
        return 1;
    }
    if (kelo::flags::MarkerExists(kNotRunningMarker)) {
        return 0;
    }
    if (TLIBCFileCheckKeyValue(kelo::flags::kLiveConf, "runsystemdr", kelo::flags::kYes, 0) == 1) {
        KELO_FLAGS_CREATE_MARKER(kRunningMarker);
        return 1;
    }
    KELO_FLAGS_CREATE_MARKER(kNotRunningMarker);
    return 0;
}
