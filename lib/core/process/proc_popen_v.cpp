#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/errors/err_state.h"
#include "core/owners.h"
#include "core/process/proc_internal.h"

namespace {

using kelo::proc::PipeChild;

struct PipeMode {
    bool read = false;
    bool write = false;
    bool keepCloseOnExec = false;  // "e"
    bool stderrOnly = false;       // "E"
    bool both = false;             // "B"
    bool asOwner = false;          // "p"
};

bool ParseMode(const char *text, PipeMode *mode) {
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
            case 'r':
                mode->read = true;
                break;
            case 'w':
                mode->write = true;
                break;
            case 'e':
                mode->keepCloseOnExec = true;
                break;
            case 'E':
                mode->stderrOnly = true;
                break;
            case 'B':
                mode->both = true;
                break;
            case 'p':
                mode->asOwner = true;
                break;
            default:
                return false;
        }
    }
    return mode->read != mode->write;
}

void ClearCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", __FILE_NAME__, __LINE__);
    }
}

// Puts the pipe's end on a standard descriptor of the child, where it survives the exec.
void Connect(int end, int target) {
    if (end == target) {
        ClearCloseOnExec(end);
    } else {
        dup2(end, target);
    }
}

[[noreturn]] void RunChild(const char *path, char *const argv[], const PipeMode &mode,
                           int childEnd) {
    bool connectedOut = false, connectedErr = false;
    if (mode.read) {
        if (!mode.stderrOnly) {
            Connect(childEnd, STDOUT_FILENO);
            connectedOut = true;
        }
        if (mode.stderrOnly || mode.both) {
            Connect(childEnd, STDERR_FILENO);
            connectedErr = true;
        }
    } else {
        Connect(childEnd, STDIN_FILENO);
    }
    int null = open(kelo::proc::kDevNull, O_RDWR);
    if (null >= 0) {
        if (mode.read && null != STDIN_FILENO) {
            dup2(null, STDIN_FILENO);
        }
        if (!connectedOut && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
        }
        if (!connectedErr && null != STDERR_FILENO) {
            dup2(null, STDERR_FILENO);
        }
        if (null > STDERR_FILENO) {
            close(null);
        }
    }
    // Earlier pipe streams may be inheritable: the new program must not hold them, or their
    // children would never see the end of their input.
    for (const PipeChild *record = kelo::proc::PipeChildren(); record != nullptr;
         record = record->next) {
        int fd = fileno(record->stream);
        if (fd > STDERR_FILENO) {
            close(fd);
        }
    }
    if (!mode.asOwner || kelo::proc::SwitchToOwner(path)) {
        execv(path, argv);
    }
    _exit(kelo::proc::kPipeExecFailedStatus);
}

// The child was started but its stream cannot be handed out: nobody will read or write its
// pipe, and a child that ignores the end of its input would keep the caller waiting without
// limit, so it is ended before it is waited for.
void Abandon(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" FILE *TLIBCProcPopenV(const char *path, const char *mode, char *const argv[]) {
    if (path == nullptr || mode == nullptr || argv == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    PipeMode how;
    if (!ParseMode(mode, &how)) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        KELO_ERR_SET(ERR_SYSCALL_FAILED);
        return nullptr;
    }
    kelo::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    kelo::UniqueFd &parentEnd = how.read ? readEnd : writeEnd;
    kelo::UniqueFd &childEnd = how.read ? writeEnd : readEnd;

    auto *record = new (std::nothrow) PipeChild{};
    if (record == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The child must stay waitable until TLIBCProcPclose has waited for it.
    kelo::proc::HoldChildrenWaitable();
    kelo::proc::LockPipeChildren();
    pid_t pid = fork();
    if (pid == 0) {
        RunChild(path, argv, how, childEnd.get());
    }
    record->pid = pid;
    kelo::proc::UnlockPipeChildren();

    childEnd.reset();
    if (pid < 0) {
        KELO_ERR_SET(ERR_FORK_FAILED);
        kelo::proc::ReleaseChildrenWaitable();
        delete record;
        return nullptr;
    }
    if (!how.keepCloseOnExec) {
        ClearCloseOnExec(parentEnd.get());
    }
    record->stream = fdopen(parentEnd.get(), how.read ? "r" : "w");
    if (record->stream == nullptr) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        parentEnd.reset();
        Abandon(pid);
        kelo::proc::ReleaseChildrenWaitable();
        delete record;
        return nullptr;
    }
    parentEnd.release();  // owned by the stream now

    kelo::proc::LockPipeChildren();
    record->next = kelo::proc::PipeChildren();
    kelo::proc::PipeChildren() = record;
    kelo::proc::UnlockPipeChildren();
    return record->stream;
}
