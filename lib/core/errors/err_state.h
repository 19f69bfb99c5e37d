// Internal to the core library: the per-thread error state. KELO_ERR_SET, which sets it with
// the detecting source file's name and line, is in core_support.h, shared with the libraries
// built on the core.
#ifndef KELO_CORE_ERR_STATE_H
#define KELO_CORE_ERR_STATE_H

#include "core/core.h"
#include "core/core_support.h"

namespace kelo {

struct ErrState {
    int code;
    const char *file;
    int line;
};

// Zero-initialised per thread; written only by TLIBCErrSet.
extern thread_local ErrState g_errState;

}  // namespace kelo

#endif
