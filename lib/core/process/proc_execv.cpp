#include <unistd.h>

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
    return kelo::proc::StartAndWait(wait ? kWaitFlags : kDetachFlags, wait != 0, RunExecvChild,
                                    &child);
}
