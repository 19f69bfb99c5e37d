// The pauses: recorded; the program's pauses of whole seconds are skipped, are kill points,
// and run the test's command.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

using callrec::g_atSleep;
using callrec::g_child;
using callrec::g_file;
using callrec::kSleep;
using callrec::Next;
using callrec::PointAndMaybeDie;
using callrec::Record;

namespace {

// Runs the test's command at a pause and waits for it; only the shell it starts is waited
// for, so the command may leave a process of its own running behind it.
void AtSleep() {
    if (g_atSleep[0] == '\0') {
        return;
    }
    const int saved = errno;
    // Not a point of the program's own: the real fork.
    static auto realFork = Next<pid_t (*)()>("fork");
    pid_t pid = realFork();
    if (pid == 0) {
        // The test's own command is no part of the program's trace.
        unsetenv("LD_PRELOAD");
        unsetenv("CALL_RECORDER_CHILD");
        setenv("CALL_RECORDER_FILE", g_file, 1);
        execl("/bin/sh", "sh", "-c", g_atSleep, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Record("at-sleep command failed %d", status);
        }
    } else {
        Record("at-sleep command not started %d", errno);
    }
    errno = saved;
}

}  // namespace

extern "C" {

CALLREC_EXPORT unsigned int sleep(unsigned int seconds) {
    if (g_child) {
        static auto real = Next<unsigned int (*)(unsigned int)>("sleep");
        return real(seconds);
    }
    Record("sleep %u", seconds);
    AtSleep();
    char detail[32];
    snprintf(detail, sizeof detail, "%u", seconds);
    PointAndMaybeDie(kSleep, detail);
    return 0;
}

CALLREC_EXPORT int usleep(useconds_t microseconds) {
    if (!g_child) {
        Record("usleep %u", static_cast<unsigned>(microseconds));
    }
    static auto real = Next<int (*)(useconds_t)>("usleep");
    return real(microseconds);
}

CALLREC_EXPORT int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (request != nullptr && !g_child) {
        Record("nanosleep %lld.%09ld", static_cast<long long>(request->tv_sec), request->tv_nsec);
    }
    static auto real = Next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remaining);
}

}  // extern "C"
