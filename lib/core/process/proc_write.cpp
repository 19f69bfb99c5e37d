/*
 * Writes a buffer with a single write call, repeated only when a signal interrupts it, at most
 * three times in all.
 */
#include <unistd.h>

#include <cerrno>

#include "core/errors/err_state.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

extern "C" ssize_t TLIBCProcWrite(int fd, const void *buffer, size_t count) {
    if (buffer == nullptr || count == 0 || fd < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int saved = errno;
    ssize_t result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = write(fd, buffer, count);
        if (result != -1 || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    // This may be less than count: a short write is returned as it is, not continued.
    return result;
}
