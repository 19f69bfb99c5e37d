/*
 * Reads like fgets, but retries when a signal interrupts the read, and leaves the caller's errno
 * unchanged.
 */
#include <cerrno>

#include "core/errors/err_state.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

extern "C" char *TLIBCProcFgets(char *buffer, int size, FILE *stream) {
    if (buffer == nullptr || stream == nullptr || size <= 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int saved = errno;
    char *result = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // End of file also returns null without setting errno, so a stale EINTR would cause a
        // needless retry.
        errno = 0;
        result = fgets(buffer, size, stream);
        if (result != nullptr || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    return result;
}
