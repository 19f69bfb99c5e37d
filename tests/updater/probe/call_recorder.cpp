// call_recorder: a library preloaded into the real updater binary inside a simulated
// appliance (LD_PRELOAD), for tests that must see what the program asked of the kernel
// without timing it. It appends one line per call to the file named by CALL_RECORDER_FILE:
//   mount SOURCE TARGET TYPE RESULT      RESULT 0, or the errno of a failed mount
//   umount TARGET
//   sleep SECONDS / usleep MICROSECONDS / nanosleep SECONDS.NANOSECONDS
//   progress RECORD                 each record written to "/tmp/update.progress", its
//                                   trailing blanks cut
//   fsync PATH                      a successful fsync, with the path the descriptor names
//   rename FROM TO                  a successful rename
//   syncfs PATH                     a successful syncfs, with the path the descriptor names
//   exit boot-sem VALUE             the boot-media semaphore as the program leaves ("none"
//                                   when nobody created it): read before the kernel undoes
//                                   what a dead holder kept, so a lock the program still
//                                   holds shows as 0
// Pauses of whole seconds (sleep) are recorded with the length asked for and then skipped, so
// a run with a five-second pause takes no five seconds; a test that needs the real pause does
// not preload this. Shorter pauses (polling loops) are recorded and kept.
// Two hooks give a test the moments it must act in, without racing the program:
//   CALL_RECORDER_AT_SLEEP=COMMAND  run with "/bin/sh -c" (and waited for) at every skipped
//                                   pause, after its line is recorded
//   CALL_RECORDER_FAIL_MOUNT=N      the Nth mount call fails with EIO without reaching the
//                                   kernel (recorded with result 5)
//   CALL_RECORDER_BUSY_UMOUNT=N     the Nth unmount call fails with EBUSY without reaching
//                                   the kernel, so the mount really stays (recorded as
//                                   "umount TARGET busy")
//   CALL_RECORDER_FAIL_FSYNC=PATH   an fsync of a descriptor that names PATH fails with EIO
//                                   (recorded as "fsync PATH failed"); with
//   CALL_RECORDER_FAIL_FSYNC_NTH=N  only the Nth fsync of that path
// Kill points: every call below that changes what a later run finds is also recorded as
//   point KIND DETAIL               KIND one of spawn (a child started), write (a write to a
//                                   file on the boot partition or a volume), rename, unlink
//                                   (of a file there), fsync, mount, umount, sleep, progress
// and CALL_RECORDER_KILL_AT=KIND:N kills the program with SIGKILL at the Nth point of KIND
// (counted from 1): after the call for most kinds, so the state is the one that call left;
// in the middle of a write, so a file is left half written; at a pause, where the program
// waits. The line "killed KIND N" is recorded first.
// The library takes itself and its settings out of the environment at load, so children of
// the program run without it and record nothing; the pause command gets the recording file
// in CALL_RECORDER_FILE, to append lines of its own.
//
// Built without the sanitizers: an instrumented preload would need the sanitizer runtime in
// every child of the program. A sanitized program needs ASAN_OPTIONS=verify_asan_link_order=0,
// since this library is loaded before the runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater/boot/boot_media.h"

namespace {

char g_file[4096];
char g_atSleep[4096];
long g_failMount = 0;
long g_mounts = 0;
long g_busyUmount = 0;
long g_umounts = 0;
char g_failFsync[4096];
long g_failFsyncNth = 0;  // 0: every fsync of the path
long g_fsyncsOfPath = 0;
char g_killKind[32];
long g_killAt = 0;
constexpr char kProgressFile[] = "/tmp/update.progress";

void Record(const char *format, ...) {
    if (g_file[0] == '\0') {
        return;
    }
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::size_t len = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n)
                                                                    : sizeof line - 2;
    line[len++] = '\n';
    const int saved = errno;
    int fd = open(g_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write per line: the appends of a line never interleave.
        (void)!write(fd, line, len);
        close(fd);
    }
    errno = saved;
}

template <typename Function>
Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void Load() {
    if (const char *file = getenv("CALL_RECORDER_FILE")) {
        snprintf(g_file, sizeof g_file, "%s", file);
    }
    if (const char *command = getenv("CALL_RECORDER_AT_SLEEP")) {
        snprintf(g_atSleep, sizeof g_atSleep, "%s", command);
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
    if (const char *at = getenv("CALL_RECORDER_KILL_AT")) {
        if (const char *colon = strchr(at, ':')) {
            snprintf(g_killKind, sizeof g_killKind, "%.*s", static_cast<int>(colon - at), at);
            g_killAt = strtol(colon + 1, nullptr, 10);
        }
    }
    unsetenv("LD_PRELOAD");
    unsetenv("CALL_RECORDER_FILE");
    unsetenv("CALL_RECORDER_AT_SLEEP");
    unsetenv("CALL_RECORDER_FAIL_MOUNT");
    unsetenv("CALL_RECORDER_BUSY_UMOUNT");
    unsetenv("CALL_RECORDER_FAIL_FSYNC");
    unsetenv("CALL_RECORDER_FAIL_FSYNC_NTH");
    unsetenv("CALL_RECORDER_KILL_AT");
}

__attribute__((destructor)) void Unload() {
    int semId = semget(kBootSemKey, 1, 0);
    if (semId < 0) {
        Record("exit boot-sem none");
    } else {
        Record("exit boot-sem %d", semctl(semId, 0, GETVAL));
    }
}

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

enum Kind { kSpawn, kWrite, kRename, kUnlink, kFsync, kMount, kUmount, kSleep, kProgress, kKinds };
constexpr const char *kKindNames[kKinds] = {"spawn", "write",  "rename", "unlink",  "fsync",
                                            "mount", "umount", "sleep",  "progress"};
long g_points[kKinds];

// Records the point; true when the test asked for the program to die here.
bool Point(Kind kind, const char *detail) {
    long n = ++g_points[kind];
    Record("point %s %s", kKindNames[kind], detail);
    return g_killAt == n && strcmp(g_killKind, kKindNames[kind]) == 0;
}

[[noreturn]] void Die(Kind kind) {
    Record("killed %s %ld", kKindNames[kind], g_points[kind]);
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

void PointAndMaybeDie(Kind kind, const char *detail) {
    if (Point(kind, detail)) {
        Die(kind);
    }
}

// Files whose writes are kill points: on the boot partition or a volume.
bool Watched(const char *path) {
    return strncmp(path, kBootMountPoint, sizeof kBootMountPoint - 1) == 0 ||
           strncmp(path, "/volume", 7) == 0;
}

// Whether fd is the progress file: the program opens it by that path.
bool IsProgressFile(int fd) {
    char link[64];
    char target[sizeof kProgressFile + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    return n == static_cast<ssize_t>(sizeof kProgressFile - 1) &&
           memcmp(target, kProgressFile, sizeof kProgressFile - 1) == 0;
}

void RecordProgress(int fd, const void *data, std::size_t size) {
    if (g_file[0] == '\0' || !IsProgressFile(fd)) {
        return;
    }
    const char *text = static_cast<const char *>(data);
    while (size > 0 && (text[size - 1] == ' ' || text[size - 1] == '\0')) {
        --size;
    }
    Record("progress %.*s", static_cast<int>(size), text);
    char detail[64];
    snprintf(detail, sizeof detail, "%.*s", static_cast<int>(std::min<std::size_t>(size, 32)),
             text);
    PointAndMaybeDie(kProgress, detail);
}

// The path that fd names, or "" when it cannot be told.
void DescriptorPath(int fd, char *target, std::size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, size - 1);
    target[n < 0 ? 0 : n] = '\0';
}

const char *Text(const char *text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

extern "C" {

int mount(const char *source, const char *target, const char *type, unsigned long flags,
          const void *data) {
    static auto real =
        Next<int (*)(const char *, const char *, const char *, unsigned long, const void *)>(
            "mount");
    int result;
    if (++g_mounts == g_failMount) {
        errno = EIO;
        result = -1;
    } else {
        result = real(source, target, type, flags, data);
    }
    const int saved = errno;
    Record("mount %s %s %s %d", Text(source), Text(target), Text(type), result == 0 ? 0 : errno);
    PointAndMaybeDie(kMount, Text(target));
    errno = saved;
    return result;
}

// True when this unmount is the one the test made busy.
bool UmountBusy(const char *target) {
    if (++g_umounts == g_busyUmount) {
        Record("umount %s busy", Text(target));
        errno = EBUSY;
        return true;
    }
    Record("umount %s", Text(target));
    return false;
}

int umount(const char *target) {
    if (UmountBusy(target)) {
        return -1;
    }
    static auto real = Next<int (*)(const char *)>("umount");
    int result = real(target);
    const int saved = errno;
    PointAndMaybeDie(kUmount, Text(target));
    errno = saved;
    return result;
}

int umount2(const char *target, int flags) {
    if (UmountBusy(target)) {
        return -1;
    }
    static auto real = Next<int (*)(const char *, int)>("umount2");
    int result = real(target, flags);
    const int saved = errno;
    PointAndMaybeDie(kUmount, Text(target));
    errno = saved;
    return result;
}

pid_t fork() {
    static auto real = Next<pid_t (*)()>("fork");
    pid_t pid = real();
    if (pid > 0) {
        const int saved = errno;
        char detail[32];
        snprintf(detail, sizeof detail, "%d", static_cast<int>(pid));
        PointAndMaybeDie(kSpawn, detail);
        errno = saved;
    }
    return pid;
}

int unlink(const char *path) {
    static auto real = Next<int (*)(const char *)>("unlink");
    int result = real(path);
    if (result == 0 && Watched(path)) {
        const int saved = errno;
        PointAndMaybeDie(kUnlink, path);
        errno = saved;
    }
    return result;
}

// Writes to the watched files: at the kill point only the first half of the data is written
// before the program dies.
ssize_t write(int fd, const void *data, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    char path[4096];
    if (g_file[0] != '\0') {
        const int saved = errno;
        DescriptorPath(fd, path, sizeof path);
        errno = saved;
        if (Watched(path) && Point(kWrite, path)) {
            (void)real(fd, data, size / 2);
            Die(kWrite);
        }
    }
    return real(fd, data, size);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t size,
                        unsigned int flags) {
    static auto real =
        Next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
    char path[4096];
    if (g_file[0] != '\0') {
        const int saved = errno;
        DescriptorPath(out, path, sizeof path);
        errno = saved;
        if (Watched(path) && Point(kWrite, path)) {
            // Half of what this call would copy: the file's size tells how much that is.
            struct stat st {};
            std::size_t half = fstat(in, &st) == 0 ? static_cast<std::size_t>(st.st_size) / 2 : 0;
            if (half > 0) {
                (void)real(in, inOffset, out, outOffset, std::min(size, half), flags);
            }
            Die(kWrite);
        }
    }
    return real(in, inOffset, out, outOffset, size, flags);
}

unsigned int sleep(unsigned int seconds) {
    Record("sleep %u", seconds);
    AtSleep();
    char detail[32];
    snprintf(detail, sizeof detail, "%u", seconds);
    PointAndMaybeDie(kSleep, detail);
    return 0;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t result = real(fd, data, size, offset);
    if (result >= 0) {
        RecordProgress(fd, data, static_cast<std::size_t>(result));
    }
    return result;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    ssize_t result = real(fd, data, size, offset);
    if (result >= 0) {
        RecordProgress(fd, data, static_cast<std::size_t>(result));
    }
    return result;
}

int fsync(int fd) {
    static auto real = Next<int (*)(int)>("fsync");
    const int saved = errno;
    char path[4096];
    DescriptorPath(fd, path, sizeof path);
    if (g_failFsync[0] != '\0' && strcmp(path, g_failFsync) == 0 &&
        (++g_fsyncsOfPath == g_failFsyncNth || g_failFsyncNth == 0)) {
        Record("fsync %s failed", path);
        errno = EIO;
        return -1;
    }
    errno = saved;
    int result = real(fd);
    if (result == 0) {
        Record("fsync %s", path);
        PointAndMaybeDie(kFsync, path);
        errno = saved;
    }
    return result;
}

int syncfs(int fd) {
    static auto real = Next<int (*)(int)>("syncfs");
    int result = real(fd);
    if (result == 0) {
        const int saved = errno;
        char path[4096];
        DescriptorPath(fd, path, sizeof path);
        Record("syncfs %s", path);
        errno = saved;
    }
    return result;
}

int rename(const char *from, const char *to) {
    static auto real = Next<int (*)(const char *, const char *)>("rename");
    int result = real(from, to);
    if (result == 0) {
        const int saved = errno;
        Record("rename %s %s", Text(from), Text(to));
        PointAndMaybeDie(kRename, Text(to));
        errno = saved;
    }
    return result;
}

int usleep(useconds_t microseconds) {
    Record("usleep %u", static_cast<unsigned>(microseconds));
    static auto real = Next<int (*)(useconds_t)>("usleep");
    return real(microseconds);
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (request != nullptr) {
        Record("nanosleep %lld.%09ld", static_cast<long long>(request->tv_sec), request->tv_nsec);
    }
    static auto real = Next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remaining);
}

}  // extern "C"
