#include <unistd.h>

#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace kelo::proc {

int ExeclV(const char *path, int flags, va_list args) {
    ChildWaitScope waitable;
    pid_t pid = TLIBCProcFork(flags);
    if (pid == 0) {
        char **argv = BuildArgv(path, args);
        if (argv == nullptr) {
            _exit(kExecFailedStatus);
        }
        if ((flags & TLIB_PROC_EXEC_AS_OWNER) != 0 && !SwitchToOwner(path)) {
            _exit(kExecFailedStatus);
        }
        execv(path, argv);
        _exit(kExecFailedStatus);
    }
    if (pid < 0) {
        KELO_ERR_SET(ERR_EXEC_FAILED);
        return -1;
    }
    int exitCode = 0;
    switch (WaitForChild(pid, &exitCode)) {
        case WaitResult::Exited:
            return exitCode;
        case WaitResult::AlreadyReaped:
            return 0;
        case WaitResult::Failed:
        case WaitResult::Signalled:
            break;
    }
    KELO_ERR_SET(ERR_EXEC_FAILED);
    return -1;
}

}  // namespace kelo::proc

extern "C" int TLIBCProcExecl(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int result = kelo::proc::ExeclV(path, flags, args);
    va_end(args);
    return result;
}
