/*
 * Returns the line stored with the calling thread's last error, initially zero.
 */
#include "core/errors/err_state.h"

extern "C" int TLIBCErrGetLine(void) {
    return kelo::g_errState.line;
}
