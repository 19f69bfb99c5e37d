#include "updater/base/read_to_end.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

bool UPDTReadToEnd(int fd, std::string *text) {
    char buffer[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}
