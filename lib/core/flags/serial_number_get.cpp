/*
 * Copies one of two kernel serials to the caller. The text is read into a local array first, so a
 * failed read leaves the caller's buffer untouched.
 */
#include <cstring>

#include "core/errors/err_state.h"
#include "core/flags/flags_internal.h"

namespace {

// Indexed by the selector, so the order must follow the constants' values.
constexpr const char *kSources[] = {
    "/proc/sys/kernel/kelo_serial",         // TLIB_SERIAL_KERNEL
    "/proc/sys/kernel/kelo_custom_serial",  // TLIB_SERIAL_KERNEL_CUSTOM
};

}  // namespace

extern "C" int TLIBCSerialNumberGet(char *buffer, int size, int which) {
    if (buffer == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (size <= 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An unknown selector must stop here, before it indexes the table.
    if (which != TLIB_SERIAL_KERNEL && which != TLIB_SERIAL_KERNEL_CUSTOM) {
        return -1;
    }
    char text[kelo::kSerialTextSize];
    if (kelo::ReadSerialSource(kSources[which], kelo::kSerialLength, text) !=
        kelo::SerialRead::Ok) {
        return -1;
    }
    std::size_t length = std::strlen(text);
    // Equality is too small as well: 13 characters need 14 bytes.
    if (static_cast<std::size_t>(size) <= length) {
        // Callers take the result as a serial: they get an empty one, never a cut one.
        std::memset(buffer, 0, static_cast<std::size_t>(size));
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return 0;
}
