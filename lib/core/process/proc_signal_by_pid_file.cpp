/*
 * Sends a signal to the process whose id is stored in a file.
 */
#include <signal.h>

#include "core/errors/err_state.h"

extern "C" int TLIBCProcSignalByPidFile(const char *path, int signal) {
    if (path == nullptr || signal < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = TLIBCProcReadPidFile(path);
    // Covers both failure results of the read; kill would also take 0 or a negative number as a
    // process group.
    if (pid <= 0) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (kill(pid, signal) != 0) {
        KELO_ERR_SET(ERR_SYSCALL_FAILED);
        return -1;
    }
    return 0;
}
