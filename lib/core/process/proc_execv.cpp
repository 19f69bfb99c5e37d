/*
 * Runs a program with its standard streams on the null device, and either waits for its exit code
 * or detaches it.
 */
#include <unistd.h>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace {

constexpr int kWaitFlags = 0;
constexpr int kDetachFlags = TLIB_PROC_FORK_DETACH;

struct ExecvChild {
    const char *path;
    char *const *argv;
};

void RunExecvChild(const void *context) {
    const auto *child = static_cast<const ExecvChild *>(context);
    kelo::proc::NullStdio();
    execv(child->path, child->argv);
}

}  // namespace

extern "C" int TLIBCProcExecv(const char *path, char *const argv[], int wait) {
    const ExecvChild child{path, argv};
    // When detached, 0 means only that the fork succeeded: an exec that fails in the grandchild is
    // not reported here.
    int result = kelo::proc::StartAndWait(wait ? kWaitFlags : kDetachFlags, wait != 0,
                                          RunExecvChild, &child);
    if (result < 0) {
        KELO_ERR_SET(ERR_EXEC_FAILED);
    }
    return result;
}
