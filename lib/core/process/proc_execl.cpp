/*
 * Runs a program from a null-terminated variadic list: ExeclV packs the arguments for
 * StartAndWait, whose child builds the vector, switches to the file's owner if asked, and execs.
 */
#include <unistd.h>

#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace kelo::proc {
namespace {

struct ExeclChild {
    const char *path;
    int flags;
    va_list *args;
};

// The vector is built in the child, so the parent never allocates for it.
void RunExeclChild(const void *context) {
    const auto *child = static_cast<const ExeclChild *>(context);
    char **argv = BuildArgv(child->path, *child->args);
    if (argv == nullptr) {
        return;
    }
    // A failed switch returns before the exec, so the program never runs under the wrong user;
    // StartAndWait then ends the child with kExecFailedStatus.
    if ((child->flags & TLIB_PROC_EXEC_AS_OWNER) != 0 && !SwitchToOwner(child->path)) {
        return;
    }
    execv(child->path, argv);
}

}  // namespace

int ExeclV(const char *path, int flags, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const ExeclChild child{path, flags, &copy};
    int result = StartAndWait(flags, true, RunExeclChild, &child);
    va_end(copy);
    // An exec that fails in a waited-for child is not negative: it comes back as the exit code
    // kExecFailedStatus.
    if (result < 0) {
        KELO_ERR_SET(ERR_EXEC_FAILED);
    }
    return result;
}

}  // namespace kelo::proc

extern "C" int TLIBCProcExecl(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int result = kelo::proc::ExeclV(path, flags, args);
    va_end(args);
    return result;
}
