/*
 * Holds the per-thread error state; the file pointer is stored uncopied, so its text must outlive
 * later reads.
 */
#include "core/errors/err_state.h"

namespace kelo {
thread_local ErrState g_errState{};
}

extern "C" void TLIBCErrSet(int code, const char *file, int line) {
    kelo::g_errState.code = code;
    kelo::g_errState.file = file;
    kelo::g_errState.line = line;
}
