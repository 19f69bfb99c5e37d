#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace {

constexpr char kPathVariable[] = "PATH";
constexpr int kFirstNonStandardFd = STDERR_FILENO + 1;
constexpr int kDetachFailedStatus = 255;

// Parent side of a detaching fork: the middle child exits as soon as the grandchild exists.
pid_t WaitForMiddleChild(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        return errno == ECHILD ? 1 : -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

void KeepOnlyPath() {
    const char *path = getenv(kPathVariable);
    const bool hadPath = path != nullptr;
    std::string saved = hadPath ? path : "";
    clearenv();
    if (hadPath) {
        setenv(kPathVariable, saved.c_str(), 1);
    }
}

// The middle child of a detaching fork: forks the grandchild, which goes on, and exits.
// A detached program is meant to outlive the middle child, but a fork handler of the caller
// may have given it a parent-death signal, which the middle child's exit would send: the
// grandchild drops it first, and the middle child waits for that (the pipe's end closing)
// before it exits.
void DetachIntoGrandchild() {
    int cleared[2];
    const bool handshake = pipe2(cleared, O_CLOEXEC) == 0;
    pid_t grandchild = fork();
    if (grandchild < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", __FILE_NAME__, __LINE__, errno);
        _exit(kDetachFailedStatus);
    }
    if (grandchild > 0) {
        if (handshake) {
            close(cleared[1]);
            char byte;
            while (read(cleared[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    prctl(PR_SET_PDEATHSIG, 0);
    if (handshake) {
        close(cleared[0]);
        close(cleared[1]);
    }
    usleep(1);
}

}  // namespace

extern "C" pid_t TLIBCProcFork(int flags) {
    // Buffered output would otherwise be written once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        KELO_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) {
        return (flags & TLIB_PROC_FORK_DETACH) != 0 ? WaitForMiddleChild(pid) : pid;
    }

    // The child, in the documented order.
    if (flags & TLIB_PROC_FORK_RESET_NICE) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & TLIB_PROC_FORK_CLEAR_ENV) {
        KeepOnlyPath();
    }
    if (flags & (TLIB_PROC_FORK_CLOSE_LOCKS | TLIB_PROC_FORK_CLOSE_FDS)) {
        TLIBIFileLockCloseAll();
    }
    if (flags & TLIB_PROC_FORK_NULL_STDIO) {
        kelo::proc::NullStdio();
    }
    if (flags & TLIB_PROC_FORK_CLOSE_FDS) {
        kelo::proc::CloseDescriptorsFrom(kFirstNonStandardFd);
    }
    if (flags & TLIB_PROC_FORK_DETACH) {
        DetachIntoGrandchild();
    }
    if (flags & TLIB_PROC_FORK_SETSID) {
        setsid();
    }
    if (flags & TLIB_PROC_FORK_CHDIR_ROOT) {
        [[maybe_unused]] int ignored = chdir("/");
    }
    return 0;
}
