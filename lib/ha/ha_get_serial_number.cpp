#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/owners.h"
#include "ha/ha_internal.h"
// The core library's serial readers declare this function themselves; seeing both
// declarations here keeps them identical.
#include "core/flags/flags_internal.h"

namespace {

constexpr int kSerialKind = 0;
constexpr std::size_t kKernelReadSize = 36;
constexpr std::size_t kSerialLength = 35;
constexpr char kKernelSerial[] = "/proc/sys/kernel/kelo_serial";
constexpr char kKernelCustomSerial[] = "/proc/sys/kernel/kelo_custom_serial";

// Reads the kernel's serial into text (kKernelReadSize + 1 bytes, zeroed by the caller).
bool ReadKernelSerial(const char *path, char *text) {
    kelo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    std::size_t total = 0;
    while (total < kKernelReadSize) {
        ssize_t n = read(fd.get(), text + total, kKernelReadSize - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    text[kSerialLength] = '\0';
    std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        text[length - 1] = '\0';
    }
    return true;
}

}  // namespace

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
    char text[kKernelReadSize + 1] = {};
    if (!ReadKernelSerial(serial ? kKernelSerial : kKernelCustomSerial, text)) {
        HA_LOG_ERR("Failed to get serial number");
        return -1;
    }
    if (std::strlen(text) < static_cast<std::size_t>(size)) {
        snprintf(out, static_cast<std::size_t>(size), "%s", text);
    } else {
        // Never a cut serial: the caller gets an empty one.
        std::memset(out, 0, static_cast<std::size_t>(size));
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
    }
    return 0;
}
