#include <signal.h>

#include <cerrno>

#include "core/core.h"

extern "C" int TLIBCProcAlive(pid_t pid) {
    // kill() reads 0 and negative numbers as process groups: they name no single process.
    if (pid <= 0) {
        return 0;
    }
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
