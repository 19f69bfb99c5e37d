#include <unistd.h>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace {
constexpr int kWaitFlags = 0;
constexpr int kDetachFlags = TLIB_PROC_FORK_DETACH;
}  // namespace

extern "C" int TLIBCProcExecv(const char *path, char *const argv[], int wait) {
    using namespace kelo::proc;
    ChildWaitScope waitable;
    pid_t pid = TLIBCProcFork(wait ? kWaitFlags : kDetachFlags);
    if (pid == 0) {
        NullStdio();
        execv(path, argv);
        _exit(kExecFailedStatus);
    }
    if (pid < 0) {
        KELO_ERR_SET(ERR_EXEC_FAILED);
        return -1;
    }
    if (!wait) {
        return 0;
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
