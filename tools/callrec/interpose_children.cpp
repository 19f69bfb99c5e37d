// fork and the exec calls: a child started is a kill point, and the child a program starts
// keeps the trace.
#include <unistd.h>

#include <cerrno>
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

extern "C" {

CALLREC_EXPORT pid_t fork() {
    static auto real = Next<pid_t (*)()>("fork");
    pid_t pid = real();
    if (pid > 0 && !g_child) {
        const int saved = errno;
        char detail[32];
        snprintf(detail, sizeof detail, "%d", static_cast<int>(pid));
        PointAndMaybeDie(kSpawn, detail);
        errno = saved;
    }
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
