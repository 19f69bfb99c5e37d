#include <cstring>

#include "core/flags/flags_internal.h"

namespace {

constexpr int kQixValueSize = 16;

}  // namespace

extern "C" int TLIBCConfQixFlag(void) {
    static bool known = false;
    static int value = 0;
    if (!known) {
        char text[kQixValueSize] = {};
        // Case counts here, unlike the other flags: "YES" is not set.
        if (TLIBCFileGetKeyValue(kelo::flags::kDefaultsConf, "qix_ovx", text, sizeof text, 0) > 0 &&
            std::memcmp(text, kelo::flags::kYes, sizeof kelo::flags::kYes) == 0) {
            value = 1;
        }
        known = true;
    }
    return value;
}
