/*
 * Collects the variadic arguments into a malloc'ed vector and leaves opening the pipe stream to
 * TLIBCProcPopenV.
 */
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

extern "C" FILE *TLIBCProcPopen(const char *path, const char *mode, ...) {
    if (path == nullptr || mode == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    char **argv = kelo::proc::BuildArgv(path, args);
    va_end(args);
    if (argv == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FILE *stream = TLIBCProcPopenV(path, mode, argv);
    // The vector can go as soon as the call returns, since the forked child has its own copy of
    // the memory.
    std::free(argv);
    return stream;
}
