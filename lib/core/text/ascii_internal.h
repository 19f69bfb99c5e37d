// Internal to the core library: comparing the plain words of configuration values ("yes",
// "no", "pause") without regard to case.
#ifndef KELO_CORE_ASCII_INTERNAL_H
#define KELO_CORE_ASCII_INTERNAL_H

#include <cstddef>
#include <string_view>

namespace kelo {

inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only, whatever the process locale: other bytes must match exactly.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace kelo

#endif
