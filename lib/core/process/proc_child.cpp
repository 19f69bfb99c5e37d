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
#include <mutex>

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

namespace {

// The hold of HoldChildrenWaitable: how many are taken, and the caller's action while one is.
std::mutex g_waitableLock;
int g_waitableHolds = 0;
bool g_actionReplaced = false;
struct sigaction g_callerAction {};
struct sigaction g_waitableAction {};

bool IgnoresChildren(const struct sigaction &action) {
    const bool ignored = (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    return ignored || (action.sa_flags & SA_NOCLDWAIT) != 0;
}

bool SameHandler(const struct sigaction &a, const struct sigaction &b) {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
           ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                           : a.sa_handler == b.sa_handler);
}

}  // namespace

void HoldChildrenWaitable() {
    std::lock_guard<std::mutex> lock(g_waitableLock);
    if (g_waitableHolds++ > 0) {
        return;
    }
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0 || !IgnoresChildren(current)) {
        return;
    }
    struct sigaction waitable = current;
    if ((waitable.sa_flags & SA_SIGINFO) == 0 && waitable.sa_handler == SIG_IGN) {
        waitable.sa_handler = SIG_DFL;
    }
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (sigaction(SIGCHLD, &waitable, nullptr) == 0) {
        g_callerAction = current;
        g_waitableAction = waitable;
        g_actionReplaced = true;
    }
}

void ReleaseChildrenWaitable() {
    std::lock_guard<std::mutex> lock(g_waitableLock);
    if (g_waitableHolds == 0 || --g_waitableHolds > 0 || !g_actionReplaced) {
        return;
    }
    g_actionReplaced = false;
    // An action installed meanwhile is the caller's own choice and stays.
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && SameHandler(current, g_waitableAction)) {
        sigaction(SIGCHLD, &g_callerAction, nullptr);
    }
}

bool WaitStatus(pid_t pid, int *status) {
    pid_t done;
    do {
        done = waitpid(pid, status, 0);
    } while (done < 0 && errno == EINTR);
    return done == pid;
}

WaitResult WaitForChild(pid_t pid, int *exitCode) {
    int status = 0;
    if (!WaitStatus(pid, &status)) {
        return WaitResult::Failed;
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
        return -1;
    }
    // A detaching fork has already waited for its middle child; the program runs in a
    // grandchild that is not ours to wait for.
    if (!wait || (forkFlags & TLIB_PROC_FORK_DETACH) != 0) {
        return 0;
    }
    int exitCode = 0;
    return WaitForChild(pid, &exitCode) == WaitResult::Exited ? exitCode : -1;
}

}  // namespace kelo::proc
