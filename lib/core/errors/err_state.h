// Internal to the core library: the per-thread error state and the helpers that set it
// with the detecting source file's name and line.
#ifndef KELO_CORE_ERR_STATE_H
#define KELO_CORE_ERR_STATE_H

#include <cstddef>

#include "core/core.h"

namespace kelo {

struct ErrState {
    int code;
    const char *file;
    int line;
};

// Zero-initialised per thread; written only by TLIBCErrSet.
extern thread_local ErrState g_errState;

// The error state names the source file without directory and extension
// ("file_get_key_value"), so the name is cut at compile time from __FILE_NAME__.
template <std::size_t N>
struct SourceStem {
    char text[N]{};
    constexpr SourceStem(const char (&name)[N]) {
        for (std::size_t i = 0; i + 1 < N && name[i] != '.'; ++i) {
            text[i] = name[i];
        }
    }
};

}  // namespace kelo

#define KELO_ERR_SET(code)                                                  \
    do {                                                                    \
        static constexpr ::kelo::SourceStem kKeloSourceStem(__FILE_NAME__); \
        TLIBCErrSet((code), kKeloSourceStem.text, __LINE__);                \
    } while (0)

#endif
