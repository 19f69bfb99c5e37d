#include <cstdint>
#include <cstring>

#include "core/errors/err_state.h"

namespace {
constexpr const char *kBlanks = " \t\n\r";

bool IsBlank(char c) {
    return c != '\0' && std::strchr(kBlanks, c) != nullptr;
}
}  // namespace

extern "C" int TLIBCStrTrimSpace(char *source, char *destination) {
    if (source == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t length = std::strlen(source);
    // A destination inside the text (but not at its start) would be overwritten while it is
    // still being read.
    auto src = reinterpret_cast<uintptr_t>(source);
    auto dst = reinterpret_cast<uintptr_t>(destination);
    if (destination != nullptr && dst > src && dst < src + length) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char *target = destination != nullptr ? destination : source;

    size_t first = std::strspn(source, kBlanks);
    if (first == length) {
        *target = '\0';
        return 0;
    }
    size_t last = length - 1;
    while (IsBlank(source[last])) {
        --last;
    }
    // One enclosing pair of quotes is dropped, as the configuration files quote values.
    if (source[first] == '"' && source[last] == '"' && first != last) {
        ++first;
        --last;
    }
    size_t kept = last + 1 - first;
    std::memmove(target, source + first, kept);
    target[kept] = '\0';
    return static_cast<int>(kept);
}
