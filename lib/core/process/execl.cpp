/*
 * Runs a program with the standard process flags; the arguments must end with a null pointer.
 */
#include "core/process/proc_internal.h"

extern "C" int TLIBCExecl(const char *path, ...) {
    va_list args;
    va_start(args, path);
    int result = kelo::proc::ExeclV(path, TLIB_PROC_FLAGS_STANDARD, args);
    va_end(args);
    return result;
}
