/*
 * Gives the calling thread's stored source name, with an empty string in place of null.
 */
#include "core/errors/err_state.h"

extern "C" const char *TLIBCErrGetFile(void) {
    return kelo::g_errState.file ? kelo::g_errState.file : "";
}
