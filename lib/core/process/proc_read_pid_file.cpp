/*
 * Reads a process id from the start of a text file.
 */
#include <cstdio>

#include "core/core.h"
#include "core/owners.h"

extern "C" pid_t TLIBCProcReadPidFile(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    kelo::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        return -1;
    }
    unsigned int pid = 0;
    if (fscanf(fp.get(), "%u\n", &pid) != 1) {
        // The file opened but holds no number; -1 is kept for a null path or a failed open.
        return 0;
    }
    return static_cast<pid_t>(pid);
}
