/*
 * Reads back the code last stored on the calling thread, initially zero.
 */
#include "core/errors/err_state.h"

extern "C" int TLIBCErrGet(void) {
    return kelo::g_errState.code;
}
