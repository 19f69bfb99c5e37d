// Reads a tool's whole output, whose length is not known beforehand, into one buffer.
#include <cstdlib>

#include "updater/base/log.h"
#include "updater/hooks/ha_hooks.h"

namespace {

constexpr std::size_t kBlockSize = 1024;

}  // namespace

std::size_t ReadAllFromStream(FILE *stream, char **out) {
    if (stream == nullptr || out == nullptr || *out != nullptr) {
        UPDT_LOG_ERR("Bad parameters");
        return 0;
    }
    std::size_t capacity = kBlockSize;
    auto *buffer = static_cast<char *>(std::calloc(1, capacity));
    if (buffer == nullptr) {
        UPDT_LOG_ERR("Can't calloc: %m");
        return 0;
    }
    std::size_t length = 0;
    for (;;) {
        std::size_t n = std::fread(buffer + length, 1, kBlockSize, stream);
        length += n;
        if (n == kBlockSize) {
            // A full block may not be the last: room for the next one, which also keeps a
            // byte free for the terminating NUL whatever the next read brings.
            auto *grown = static_cast<char *>(std::realloc(buffer, capacity + kBlockSize));
            if (grown == nullptr) {
                UPDT_LOG_ERR("Can't realloc: %m");
                std::free(buffer);
                return 0;
            }
            buffer = grown;
            capacity += kBlockSize;
            continue;
        }
        if (std::ferror(stream)) {
            UPDT_LOG_ERR("Can't read from pipe: %m");
            std::free(buffer);
            return 0;
        }
        break;
    }
    buffer[length] = '\0';
    auto *fitted = static_cast<char *>(std::realloc(buffer, length + 1));
    if (fitted == nullptr) {
        UPDT_LOG_ERR("Can't realloc: %m");
        std::free(buffer);
        return 0;
    }
    *out = fitted;
    return length + 1;
}
