#include "core/flags/flags_internal.h"
#include "core/text/ascii_internal.h"

namespace {

// "yes" and its terminating zero, plus one byte: a longer value does not fit and reads as no.
constexpr int kFlagValueSize = 5;

}  // namespace

extern "C" int TLIBCConfKeyIsYes(const char *key) {
    if (key == nullptr) {
        return 0;
    }
    char value[kFlagValueSize] = {};
    if (TLIBCFileGetKeyValue(kelo::flags::kDefaultsConf, key, value, sizeof value, 0) < 0) {
        return 0;
    }
    return kelo::EqualsIgnoringAsciiCase(value, kelo::flags::kYes) ? 1 : 0;
}
