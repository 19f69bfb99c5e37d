#include <cerrno>
#include <cstdio>
#include <cstring>

// core_support.h declares this function for the core's serial readers; seeing that
// declaration beside ha.h's keeps the two identical.
#include "core/core_support.h"
#include "ha/ha_internal.h"

namespace {

constexpr int kSerialKind = 0;
// One byte more than a serial holds; the extra byte is dropped.
constexpr std::size_t kKernelReadSize = kelo::kSerialLength + 1;
constexpr char kKernelSerial[] = "/proc/sys/kernel/kelo_serial";
constexpr char kKernelCustomSerial[] = "/proc/sys/kernel/kelo_custom_serial";

}  // namespace

namespace kelo::ha {

void CopySerial(const char *text, char *out, int size) {
    if (std::strlen(text) < static_cast<std::size_t>(size)) {
        snprintf(out, static_cast<std::size_t>(size), "%s", text);
    } else {
        // Never a cut serial: the caller gets an empty one.
        std::memset(out, 0, static_cast<std::size_t>(size));
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
    }
}

}  // namespace kelo::ha

extern "C" int HAGetSerialNumber(int kind, char *out, int size) {
    // A negative size would have the fallback clear memory it does not own.
    if (out == nullptr || size <= 0) {
        HA_LOG_ERR("%s", strerror(EINVAL));
        return -1;
    }
    const bool serial = kind == kSerialKind;
    if (HAConfGet(serial ? HA_CONF_HA_SN : HA_CONF_HA_SN_CUSTOM, 0, out, size) == 0) {
        return 0;
    }
    HA_LOG_ERR("Failed to get HA serial number from conf.");
    char text[kelo::kSerialTextSize];
    if (kelo::ReadSerialSource(serial ? kKernelSerial : kKernelCustomSerial, kKernelReadSize,
                               text) != kelo::SerialRead::Ok) {
        HA_LOG_ERR("Failed to get serial number");
        return -1;
    }
    kelo::ha::CopySerial(text, out, size);
    return 0;
}
