// fork, clone and the exec calls: a child started is a kill point, and the child a program
// starts keeps the trace.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/settings.h"

using callrec::ChildEnvironment;
using callrec::g_child;
using callrec::g_file;
using callrec::g_preload;
using callrec::kSpawn;
using callrec::Next;
using callrec::PassOnTrace;
using callrec::PointAndMaybeDie;

namespace {

void SpawnPoint(pid_t pid) {
    if (pid > 0 && !g_child) {
        const int saved = errno;
        char detail[32];
        snprintf(detail, sizeof detail, "%d", static_cast<int>(pid));
        PointAndMaybeDie(kSpawn, detail);
        errno = saved;
    }
}

// A child of clone that runs on in a copy of the program's memory is a child of the program
// from its first step: its calls are traced, never points.
struct CloneStart {
    int (*fn)(void *);
    void *arg;
};

int StartCloneChild(void *context) {
    const CloneStart start = *static_cast<const CloneStart *>(context);
    g_child = true;
    return start.fn(start.arg);
}

}  // namespace

extern "C" {

CALLREC_EXPORT pid_t fork() {
    static auto real = Next<pid_t (*)()>("fork");
    pid_t pid = real();
    SpawnPoint(pid);
    return pid;
}

// The arguments after arg are passed only as far as the flags need them.
CALLREC_EXPORT int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
    static auto real = Next<int (*)(int (*)(void *), void *, int, void *, ...)>("clone");
    const int passed = (flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)) != 0 ? 3
                       : (flags & CLONE_SETTLS) != 0                              ? 2
                       : (flags & (CLONE_PARENT_SETTID | CLONE_PIDFD)) != 0       ? 1
                                                                                  : 0;
    void *more[3] = {};
    va_list args;
    va_start(args, arg);
    for (int i = 0; i < passed; ++i) {
        more[i] = va_arg(args, void *);
    }
    va_end(args);
    // A child sharing the memory would share the mark: it runs as asked.
    CloneStart start{fn, arg};
    const bool copy = (flags & CLONE_VM) == 0;
    pid_t pid = real(copy ? StartCloneChild : fn, stack, flags, copy ? &start : arg, more[0],
                     more[1], more[2]);
    SpawnPoint(pid);
    return pid;
}

CALLREC_EXPORT int execv(const char *path, char *const argv[]) {
    static auto real = Next<int (*)(const char *, char *const[])>("execv");
    PassOnTrace();
    return real(path, argv);
}

CALLREC_EXPORT int execvp(const char *file, char *const argv[]) {
    static auto real = Next<int (*)(const char *, char *const[])>("execvp");
    PassOnTrace();
    return real(file, argv);
}

CALLREC_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    static auto real = Next<int (*)(const char *, char *const[], char *const[])>("execve");
    if (g_file[0] == '\0' || g_preload[0] == '\0' || envp == nullptr) {
        return real(path, argv, envp);
    }
    return real(path, argv, ChildEnvironment(envp));
}

}  // extern "C"
