#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

extern "C" int TLIBCProcPclose(FILE *stream) {
    if (stream == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    using kelo::proc::PipeChild;
    PipeChild *found = nullptr;
    // The stream is closed before the record leaves the list: a pipe child forked in between
    // would otherwise inherit its descriptor and keep this child from seeing its input end.
    kelo::proc::LockPipeChildren();
    for (PipeChild **link = &kelo::proc::PipeChildren(); *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            found = *link;
            fclose(stream);
            *link = found->next;
            break;
        }
    }
    kelo::proc::UnlockPipeChildren();
    if (found == nullptr) {
        KELO_ERR_SET(ERR_NOT_PIPE_STREAM);
        return -1;
    }
    pid_t pid = found->pid;
    delete found;

    int status = 0;
    bool waited = kelo::proc::WaitStatus(pid, &status);
    kelo::proc::ReleaseChildrenWaitable();  // taken when the stream was opened
    if (!waited) {
        KELO_ERR_SET(ERR_NOT_PIPE_STREAM);
        return -1;
    }
    return status;
}
