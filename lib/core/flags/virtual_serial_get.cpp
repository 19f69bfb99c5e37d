/*
 * Reads the serial from a file into a local array and copies it out only when it fits with its
 * terminating zero. Argument, open and read failures return -1, while a buffer that is too small
 * is emptied and returns 0 with the error state set.
 */
#include <cstring>

#include "core/errors/err_state.h"
#include "core/flags/flags_internal.h"

// The message and the error state name the same source line.
#define KELO_INVALID_ARGUMENT(conditionText)                                           \
    do {                                                                               \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE_NAME__, __LINE__, \
               conditionText, 0);                                                      \
        KELO_ERR_SET(ERR_BAD_PARAMETERS);                                              \
    } while (0)

namespace {

constexpr char kVirtualSerial[] = "/usr/kelo/etc/kelodovx/serial";

}  // namespace

extern "C" int TLIBCVirtualSerialGet(char *buffer, int size) {
    if (buffer == nullptr) {
        KELO_INVALID_ARGUMENT("((void *)0) != szSerial");
        return -1;
    }
    // Must come before the casts below: a negative size turned into an unsigned one would pass as
    // a huge buffer.
    if (size <= 0) {
        KELO_INVALID_ARGUMENT("0 < cbSize");
        return -1;
    }
    char text[kelo::kSerialTextSize];
    switch (kelo::ReadSerialSource(kVirtualSerial, kelo::kSerialLength, text)) {
        case kelo::SerialRead::OpenFailed:
            KELO_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        case kelo::SerialRead::ReadFailed:
            KELO_ERR_SET(ERR_READ_FAILED);
            return -1;
        case kelo::SerialRead::Ok:
            break;
    }
    std::size_t length = std::strlen(text);
    if (static_cast<std::size_t>(size) <= length) {
        // At least one byte is cleared, since size is positive here, so the caller holds an empty
        // string.
        std::memset(buffer, 0, static_cast<std::size_t>(size));
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return 0;
}
