/*
 * Answers whether the defaults claim dual-head support by asking a static variable, then two
 * marker files, then the configuration. Reading the configuration leaves a marker, which spares
 * later processes the parsing.
 */
#include "core/flags/flags_internal.h"

namespace {

constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";
constexpr int kUnknown = -1;

}  // namespace

extern "C" int TLIBCConfSupportDualHead(void) {
    static int cached = kUnknown;
    if (cached != kUnknown) {
        return cached;
    }
    int value;
    // The positive marker is tested first, so it wins if both exist.
    if (kelo::flags::MarkerExists(kDualHeadMarker)) {
        value = 1;
    } else if (kelo::flags::MarkerExists(kNotDualHeadMarker)) {
        value = 0;
    } else if (TLIBCFileCheckKeyValue(kelo::flags::kDefaultsConf, "support_dual_head",
                                      kelo::flags::kYes, 0) == 1) {
        value = 1;
        KELO_FLAGS_CREATE_MARKER(kDualHeadMarker);
    } else {
        value = 0;
        KELO_FLAGS_CREATE_MARKER(kNotDualHeadMarker);
    }
    cached = value;
    return value;
}
