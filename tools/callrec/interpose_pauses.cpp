// The pauses: recorded; the program's pauses of whole seconds are skipped, are kill points,
// and run the test's command.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"
#include "tools/callrec/test_command.h"

using callrec::g_atSleep;
using callrec::g_child;
using callrec::kSleep;
using callrec::Next;
using callrec::PointAndMaybeDie;
using callrec::Record;
using callrec::RunTestCommand;

extern "C" {

// Records the program's pauses before they take effect and hands a child's to libc unrecorded. The
// program's sleep does not wait: it is recorded, runs the test's command if there is one, then
// reaches the kill point, so the command has been run even if the program dies there. It returns
// 0, as a sleep that ran its full time does. usleep and nanosleep still wait.
CALLREC_EXPORT unsigned int sleep(unsigned int seconds) {
    if (g_child) {
        static auto real = Next<unsigned int (*)(unsigned int)>("sleep");
        return real(seconds);
    }
    Record("sleep %u", seconds);
    if (g_atSleep[0] != '\0') {
        RunTestCommand(g_atSleep, "at-sleep", nullptr);
    }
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
    // A null request cannot be printed and is left for libc to answer. The nanoseconds are padded
    // to nine digits: 5 ms reads 0.005000000.
    if (request != nullptr && !g_child) {
        Record("nanosleep %lld.%09ld", static_cast<long long>(request->tv_sec), request->tv_nsec);
    }
    static auto real = Next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remaining);
}

}  // extern "C"
