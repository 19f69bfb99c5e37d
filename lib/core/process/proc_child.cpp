// Helpers of the process operations: child preparation between fork and exec, and waiting.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/process/proc_internal.h"

namespace kelo::proc {

char **BuildArgv(const char *path, va_list args) {
    va_list counting;
    va_copy(counting, args);
    std::size_t count = 0;
    while (va_arg(counting, const char *) != nullptr) {
        ++count;
    }
    va_end(counting);
    // path, the arguments, the terminating null.
    auto **argv = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
    if (argv == nullptr) {
        return nullptr;
    }
    argv[0] = const_cast<char *>(path);
    for (std::size_t i = 1; i <= count; ++i) {
        argv[i] = const_cast<char *>(va_arg(args, const char *));
    }
    argv[count + 1] = nullptr;
    return argv;
}

void NullStdio() {
    int fd = open(kDevNull, O_RDWR);
    if (fd < 0) {
        return;
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (fd != target) {
            dup2(fd, target);
        }
    }
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

void CloseDescriptorsFrom(int first) {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    // Kernels without close_range: every number up to the open-file limit.
    rlimit limit{};
    long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(limit.rlim_cur)
                    : sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < last; ++fd) {
        close(static_cast<int>(fd));
    }
}

bool SwitchToOwner(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return false;
    }
    const passwd *owner = getpwuid(st.st_uid);
    if (owner == nullptr) {
        return false;
    }
    // Groups first: once the user id is given up, they can no longer be changed.
    return initgroups(owner->pw_name, owner->pw_gid) == 0 && setgid(owner->pw_gid) == 0 &&
           setuid(owner->pw_uid) == 0;
}

ChildWaitScope::ChildWaitScope() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_NOCLDWAIT) != 0) {
        current.sa_flags &= ~SA_NOCLDWAIT;
        restore_ = sigaction(SIGCHLD, &current, nullptr) == 0;
    }
}

ChildWaitScope::~ChildWaitScope() {
    if (!restore_) {
        return;
    }
    // Read again: the action itself may have been changed meanwhile; only the flag goes back.
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0) {
        current.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &current, nullptr);
    }
}

WaitResult WaitForChild(pid_t pid, int *exitCode) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        return errno == ECHILD ? WaitResult::AlreadyReaped : WaitResult::Failed;
    }
    if (WIFEXITED(status)) {
        *exitCode = WEXITSTATUS(status);
        return WaitResult::Exited;
    }
    return WaitResult::Signalled;
}

int StartAndWait(int forkFlags, bool wait, ChildMain childMain, const void *context) {
    ChildWaitScope waitable;
    pid_t pid = TLIBCProcFork(forkFlags);
    if (pid == 0) {
        childMain(context);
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

}  // namespace kelo::proc
