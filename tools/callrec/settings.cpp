// The settings out of the environment at load, the lines of the program's exit at unload, and
// what the program's children inherit.
#include "tools/callrec/settings.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/callrec/injected_failures.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/recording.h"

namespace callrec {

char g_file[4096];
char g_preload[4096];
char g_asanOptions[4096];
bool g_child = false;
pid_t g_program = 0;
char g_atSleep[4096];
char g_atUnlink[4096];
long g_failMount = 0;
long g_busyUmount = 0;
char g_failFsync[4096];
long g_failFsyncNth = 0;
char g_failWritePlace[16];
long g_failWriteNth = 0;
int g_failWriteErrno = 0;
char g_vfatDevice[4096];
char g_markLogs[4096];
char g_killKind[32];
long g_killAt = 0;
bool g_pointTimes = false;

namespace {

__attribute__((constructor)) void Load() {
    if (const char *file = getenv("CALL_RECORDER_FILE")) {
        snprintf(g_file, sizeof g_file, "%s", file);
    }
    if (const char *preload = getenv("LD_PRELOAD")) {
        snprintf(g_preload, sizeof g_preload, "%s", preload);
    }
    if (const char *options = getenv("ASAN_OPTIONS")) {
        snprintf(g_asanOptions, sizeof g_asanOptions, "%s", options);
    }
    // A failing write is counted over the program and its children (a copy it runs writes
    // for it): the count lives in a file beside the recording.
    if (const char *fail = getenv("CALL_RECORDER_FAIL_WRITE")) {
        char place[sizeof g_failWritePlace] = {};
        if (sscanf(fail, "%15[a-z]:%ld:%d", place, &g_failWriteNth, &g_failWriteErrno) == 3) {
            snprintf(g_failWritePlace, sizeof g_failWritePlace, "%s", place);
        }
    }
    // Children mark the logs as the program does: their writes reach the same disks.
    if (const char *logs = getenv("CALL_RECORDER_MARK_LOGS")) {
        snprintf(g_markLogs, sizeof g_markLogs, "%s", logs);
    }
    if (getenv("CALL_RECORDER_CHILD") != nullptr) {
        g_child = true;
        return;  // its children inherit the preload and the file as they are
    }
    g_program = getpid();
    ShareFlagWrites();
    if (const char *command = getenv("CALL_RECORDER_AT_SLEEP")) {
        snprintf(g_atSleep, sizeof g_atSleep, "%s", command);
    }
    if (const char *command = getenv("CALL_RECORDER_AT_UNLINK")) {
        snprintf(g_atUnlink, sizeof g_atUnlink, "%s", command);
    }
    if (const char *n = getenv("CALL_RECORDER_FAIL_MOUNT")) {
        g_failMount = strtol(n, nullptr, 10);
    }
    if (const char *n = getenv("CALL_RECORDER_BUSY_UMOUNT")) {
        g_busyUmount = strtol(n, nullptr, 10);
    }
    if (const char *path = getenv("CALL_RECORDER_FAIL_FSYNC")) {
        snprintf(g_failFsync, sizeof g_failFsync, "%s", path);
    }
    if (const char *n = getenv("CALL_RECORDER_FAIL_FSYNC_NTH")) {
        g_failFsyncNth = strtol(n, nullptr, 10);
    }
    if (const char *device = getenv("CALL_RECORDER_VFAT")) {
        snprintf(g_vfatDevice, sizeof g_vfatDevice, "%s", device);
    }
    g_pointTimes = getenv("CALL_RECORDER_POINT_TIMES") != nullptr;
    if (const char *at = getenv("CALL_RECORDER_KILL_AT")) {
        if (const char *colon = strchr(at, ':')) {
            snprintf(g_killKind, sizeof g_killKind, "%.*s", static_cast<int>(colon - at), at);
            g_killAt = strtol(colon + 1, nullptr, 10);
        }
    }
    // Children trace their file-system calls and nothing else.
    setenv("CALL_RECORDER_CHILD", "1", 1);
    unsetenv("CALL_RECORDER_AT_SLEEP");
    unsetenv("CALL_RECORDER_AT_UNLINK");
    unsetenv("CALL_RECORDER_FAIL_MOUNT");
    unsetenv("CALL_RECORDER_BUSY_UMOUNT");
    unsetenv("CALL_RECORDER_FAIL_FSYNC");
    unsetenv("CALL_RECORDER_FAIL_FSYNC_NTH");
    unsetenv("CALL_RECORDER_KILL_AT");
    unsetenv("CALL_RECORDER_POINT_TIMES");
    unsetenv("CALL_RECORDER_VFAT");
}

__attribute__((destructor)) void Unload() {
    if (g_child) {
        return;
    }
    if (g_failWritePlace[0] != '\0') {
        Record("writes %s %ld", g_failWritePlace, PlaceWrites(false));
    }
    RecordBootSem("exit");
}

}  // namespace

// The program starts its children with an environment of its own making (often PATH alone):
// the trace's settings go along, so their calls are traced too.

void PassOnTrace() {
    if (g_file[0] != '\0' && g_preload[0] != '\0') {
        setenv("LD_PRELOAD", g_preload, 1);
        setenv("CALL_RECORDER_FILE", g_file, 1);
        setenv("CALL_RECORDER_CHILD", "1", 1);
        if (g_asanOptions[0] != '\0') {
            setenv("ASAN_OPTIONS", g_asanOptions, 0);
        }
        if (g_markLogs[0] != '\0') {
            setenv("CALL_RECORDER_MARK_LOGS", g_markLogs, 1);
        }
    }
}

char **ChildEnvironment(char *const envp[]) {
    // A fixed array, since this runs between fork and exec.
    static char *env[4096];
    static char preload[sizeof g_preload + 16];
    static char file[sizeof g_file + 32];
    static char child[] = "CALL_RECORDER_CHILD=1";
    static char asan[sizeof g_asanOptions + 16];
    static char marks[sizeof g_markLogs + 32];
    std::size_t n = 0;
    bool hasAsan = false;
    for (char *const *e = envp; *e != nullptr && n + 6 < sizeof env / sizeof env[0]; ++e) {
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "CALL_RECORDER_", 14) != 0) {
            hasAsan = hasAsan || strncmp(*e, "ASAN_OPTIONS=", 13) == 0;
            env[n++] = *e;
        }
    }
    if (!hasAsan && g_asanOptions[0] != '\0') {
        snprintf(asan, sizeof asan, "ASAN_OPTIONS=%s", g_asanOptions);
        env[n++] = asan;
    }
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s", g_preload);
    snprintf(file, sizeof file, "CALL_RECORDER_FILE=%s", g_file);
    env[n++] = preload;
    env[n++] = file;
    env[n++] = child;
    if (g_markLogs[0] != '\0') {
        snprintf(marks, sizeof marks, "CALL_RECORDER_MARK_LOGS=%s", g_markLogs);
        env[n++] = marks;
    }
    env[n] = nullptr;
    return env;
}

}  // namespace callrec
