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
//   CALL_RECORDER_FAIL_WRITE=PLACE:N:ERRNO
//                                   the Nth write (write or copy_file_range) of the program
//                                   and its children together to a file on PLACE, "boot" (the
//                                   partition at "/tmp/bootmnt"), "volume" or "system" (the system
//                                   partition at
//                                   "/tmpRoot"), fails with the errno ERRNO (a number)
//                                   without reaching the file (recorded as
//                                   "write-failed PLACE N PATH ERRNO"); at exit the line
//                                   "writes PLACE COUNT" gives the writes there
// Kill points: every call below that changes what a later run finds is also recorded as
//   point KIND DETAIL               KIND one of spawn (a child started), write (a write to a
//                                   file on the boot partition or a volume), rename, unlink
//                                   (of a file there), fsync, mount, umount, sleep, progress
// and CALL_RECORDER_KILL_AT=KIND:N kills the program with SIGKILL at the Nth point of KIND
// (counted from 1): after the call for most kinds, so the state is the one that call left;
// in the middle of a write, so a file is left half written; at a pause, where the program
// waits. The line "killed KIND N" is recorded first.
// File-system trace, for the crash states a power cut could leave (tools/crashstates): every
// call of the program and of its children that changes a file on the boot partition or a
// volume, or asks for it to reach the disk, as
//   fs create PATH                  a file made by an open that created it
//   fs truncate PATH SIZE           ftruncate, truncate, or an open with O_TRUNC (SIZE 0)
//   fs write PATH OFFSET LENGTH AT  LENGTH bytes written at OFFSET; the bytes themselves are
//                                   at AT in the data file (CALL_RECORDER_FILE + ".data")
//   fs rename FROM TO / fs unlink PATH / fs mkdir PATH / fs rmdir PATH
//   fs fsync PATH / fs fdatasync PATH / fs syncfs PATH / fs sync
// PATH as the call named it, made absolute, not resolved through links; a blank, "%" or a line
// break in it is written as %20, %25, %0A. The line of a call comes before its kill point.
// Writes the program makes through stdio are not seen (glibc calls itself inside): such a
// file shows up first at its sync or rename.
// The library takes its settings out of the environment at load. Children of the program
// keep it loaded (CALL_RECORDER_CHILD is set for them) only for the file-system trace: they
// record nothing else, are never killed and never skip a pause. The settings it needs (and the
// program's ASAN_OPTIONS, for a sanitized child) go along even where the program gives a child
// an environment of its own. The pause command gets the
// recording file in CALL_RECORDER_FILE, to append lines of its own.
//
// Built without the sanitizers: an instrumented preload would need the sanitizer runtime in
// every child of the program. A sanitized program needs ASAN_OPTIONS=verify_asan_link_order=0,
// since this library is loaded before the runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
char g_preload[4096];
char g_asanOptions[4096];  // as the program got them: a sanitized child needs them too
bool g_child = false;      // a child of the program: the file-system trace only
char g_atSleep[4096];
long g_failMount = 0;
long g_mounts = 0;
long g_busyUmount = 0;
long g_umounts = 0;
char g_failFsync[4096];
long g_failFsyncNth = 0;  // 0: every fsync of the path
char g_failWritePlace[16];
long g_failWriteNth = 0;
int g_failWriteErrno = 0;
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
    if (getenv("CALL_RECORDER_CHILD") != nullptr) {
        g_child = true;
        return;  // its children inherit the preload and the file as they are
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
    // Children trace their file-system calls and nothing else.
    setenv("CALL_RECORDER_CHILD", "1", 1);
    unsetenv("CALL_RECORDER_AT_SLEEP");
    unsetenv("CALL_RECORDER_FAIL_MOUNT");
    unsetenv("CALL_RECORDER_BUSY_UMOUNT");
    unsetenv("CALL_RECORDER_FAIL_FSYNC");
    unsetenv("CALL_RECORDER_FAIL_FSYNC_NTH");
    unsetenv("CALL_RECORDER_KILL_AT");
}

// The writes to the place so far, over the program and its children, counting this one when
// add is set.
long PlaceWrites(bool add) {
    char name[sizeof g_file + 16];
    snprintf(name, sizeof name, "%s.writes", g_file);
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    flock(fd, LOCK_EX);
    long count = 0;
    if (pread(fd, &count, sizeof count, 0) != sizeof count) {
        count = 0;
    }
    if (add) {
        ++count;
        (void)!pwrite(fd, &count, sizeof count, 0);
    }
    close(fd);  // the lock goes with it
    return count;
}

__attribute__((destructor)) void Unload() {
    if (g_child) {
        return;
    }
    if (g_failWritePlace[0] != '\0') {
        Record("writes %s %ld", g_failWritePlace, PlaceWrites(false));
    }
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

// ---- The file-system trace ---------------------------------------------------------------

// path made absolute against dirfd (or the working directory), without resolving links.
void Absolute(int dirfd, const char *path, char *out, std::size_t size) {
    if (path == nullptr) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) {
            base[0] = '\0';
        }
    } else {
        DescriptorPath(dirfd, base, sizeof base);
    }
    snprintf(out, size, "%s/%s", base, path);
}

// The path with blanks, "%" and line breaks written as %XX, so a line splits on blanks.
void Escaped(const char *path, char *out, std::size_t size) {
    std::size_t n = 0;
    for (const char *c = path; *c != '\0' && n + 4 < size; ++c) {
        if (*c == ' ' || *c == '%' || *c == '\n' || *c == '\t') {
            n += static_cast<std::size_t>(
                snprintf(out + n, size - n, "%%%02X", static_cast<unsigned char>(*c)));
        } else {
            out[n++] = *c;
        }
    }
    out[n] = '\0';
}

// One line "fs KIND PATH [PATH2] [REST]" for a watched path (or either of two).
void TraceFs(const char *kind, const char *path, const char *path2 = nullptr,
             const char *rest = nullptr) {
    if (g_file[0] == '\0' || !(Watched(path) || (path2 != nullptr && Watched(path2)))) {
        return;
    }
    const int saved = errno;
    char a[4096 * 3 + 1];
    char b[4096 * 3 + 1];
    Escaped(path, a, sizeof a);
    Escaped(path2 != nullptr ? path2 : "", b, sizeof b);
    Record("fs %s %s%s%s%s%s", kind, a, path2 != nullptr ? " " : "", b, rest != nullptr ? " " : "",
           rest != nullptr ? rest : "");
    errno = saved;
}

// A write of length bytes at offset of the file fd names: the bytes, read back from the file
// (which works for a copy between files as for a write from memory), go to the data file,
// and the line names where. Under a lock on the data file: the program and its children
// append to it alike.
void TraceWrite(int fd, off_t offset, std::size_t length) {
    if (g_file[0] == '\0' || length == 0) {
        return;
    }
    const int saved = errno;
    char path[4096];
    DescriptorPath(fd, path, sizeof path);
    if (!Watched(path)) {
        errno = saved;
        return;
    }
    char dataFile[sizeof g_file + 8];
    snprintf(dataFile, sizeof dataFile, "%s.data", g_file);
    int data = open(dataFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (data < 0) {
        errno = saved;
        return;
    }
    // The descriptor may be open for writing only: the file opened afresh reads.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int in = open(link, O_RDONLY | O_CLOEXEC);
    flock(data, LOCK_EX);
    struct stat st {};
    fstat(data, &st);
    char buffer[65536];
    std::size_t done = 0;
    while (in >= 0 && done < length) {
        std::size_t want = std::min(sizeof buffer, length - done);
        ssize_t got = pread(in, buffer, want, offset + static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        (void)!write(data, buffer, static_cast<std::size_t>(got));
        done += static_cast<std::size_t>(got);
    }
    char rest[96];
    if (done == length) {
        snprintf(rest, sizeof rest, "%lld %zu %lld", static_cast<long long>(offset), length,
                 static_cast<long long>(st.st_size));
    } else {
        // Bytes unknown: the crash states take the file's content as unknown from here on.
        snprintf(rest, sizeof rest, "%lld %zu -1", static_cast<long long>(offset), length);
    }
    TraceFs("write", path, nullptr, rest);
    flock(data, LOCK_UN);
    close(data);
    if (in >= 0) {
        close(in);
    }
    errno = saved;
}

void TraceFsOfFd(const char *kind, int fd) {
    if (g_file[0] == '\0') {
        return;
    }
    const int saved = errno;
    char path[4096];
    DescriptorPath(fd, path, sizeof path);
    TraceFs(kind, path);
    errno = saved;
}

// An open of a watched path that may create or truncate: existed tells whether it was there.
void TraceOpen(int fd, int flags, bool existed) {
    if (fd < 0 || g_file[0] == '\0' || (flags & (O_CREAT | O_TRUNC)) == 0) {
        return;
    }
    const int saved = errno;
    char path[4096];
    DescriptorPath(fd, path, sizeof path);
    if (!existed && (flags & O_CREAT) != 0) {
        TraceFs("create", path);
    } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        TraceFs("truncate", path, nullptr, "0");
    }
    errno = saved;
}

bool Exists(int dirfd, const char *path) {
    const int saved = errno;
    struct stat st {};
    bool exists = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    errno = saved;
    return exists;
}

template <typename Real>
int OpenTraced(Real real, int dirfd, const char *path, int flags, mode_t mode) {
    bool existed = (flags & O_CREAT) != 0 && g_file[0] != '\0' && Exists(dirfd, path);
    int fd = real(dirfd, path, flags, mode);
    TraceOpen(fd, flags, existed);
    return fd;
}

}  // namespace

extern "C" {

int mount(const char *source, const char *target, const char *type, unsigned long flags,
          const void *data) {
    static auto real =
        Next<int (*)(const char *, const char *, const char *, unsigned long, const void *)>(
            "mount");
    if (g_child) {
        return real(source, target, type, flags, data);
    }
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
    static auto real = Next<int (*)(const char *)>("umount");
    if (g_child) {
        return real(target);
    }
    if (UmountBusy(target)) {
        return -1;
    }
    int result = real(target);
    const int saved = errno;
    PointAndMaybeDie(kUmount, Text(target));
    errno = saved;
    return result;
}

int umount2(const char *target, int flags) {
    static auto real = Next<int (*)(const char *, int)>("umount2");
    if (g_child) {
        return real(target, flags);
    }
    if (UmountBusy(target)) {
        return -1;
    }
    int result = real(target, flags);
    const int saved = errno;
    PointAndMaybeDie(kUmount, Text(target));
    errno = saved;
    return result;
}

pid_t fork() {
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

// ---- Opens that create or truncate ----

int open(const char *path, int flags, ...) {
    static auto real = Next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return OpenTraced([](int, const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD,
                      path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static auto real = Next<int (*)(const char *, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return OpenTraced([](int, const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD,
                      path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    static auto real = Next<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return OpenTraced([](int d, const char *p, int f, mode_t m) { return real(d, p, f, m); }, dirfd,
                      path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    static auto real = Next<int (*)(int, const char *, int, ...)>("openat64");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return OpenTraced([](int d, const char *p, int f, mode_t m) { return real(d, p, f, m); }, dirfd,
                      path, flags, mode);
}

// The checked forms a fortified build calls; they never create (a mode would be missing).
int __open_2(const char *path, int flags) {
    static auto real = Next<int (*)(const char *, int)>("__open_2");
    return OpenTraced([](int, const char *p, int f, mode_t) { return real(p, f); }, AT_FDCWD, path,
                      flags, 0);
}

int __open64_2(const char *path, int flags) {
    static auto real = Next<int (*)(const char *, int)>("__open64_2");
    return OpenTraced([](int, const char *p, int f, mode_t) { return real(p, f); }, AT_FDCWD, path,
                      flags, 0);
}

int __openat_2(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("__openat_2");
    return OpenTraced([](int d, const char *p, int f, mode_t) { return real(d, p, f); }, dirfd,
                      path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("__openat64_2");
    return OpenTraced([](int d, const char *p, int f, mode_t) { return real(d, p, f); }, dirfd,
                      path, flags, 0);
}

int creat(const char *path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode) {
    return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// ---- Streams ----
// A stream's open and its writes happen inside glibc, out of reach: the open is traced here,
// and at the close the whole file as one write from its start (what the stream wrote is in
// the page cache by then).

int StreamFlags(const char *mode) {
    if (mode == nullptr) {
        return 0;
    }
    if (mode[0] == 'w') {
        return O_CREAT | O_TRUNC;
    }
    return mode[0] == 'a' ? O_CREAT : 0;
}

FILE *fopen(const char *path, const char *mode) {
    static auto real = Next<FILE *(*)(const char *, const char *)>("fopen");
    int flags = StreamFlags(mode);
    bool existed = flags != 0 && g_file[0] != '\0' && Exists(AT_FDCWD, path);
    FILE *file = real(path, mode);
    if (file != nullptr && flags != 0) {
        TraceOpen(fileno(file), flags, existed);
    }
    return file;
}

FILE *fopen64(const char *path, const char *mode) {
    static auto real = Next<FILE *(*)(const char *, const char *)>("fopen64");
    int flags = StreamFlags(mode);
    bool existed = flags != 0 && g_file[0] != '\0' && Exists(AT_FDCWD, path);
    FILE *file = real(path, mode);
    if (file != nullptr && flags != 0) {
        TraceOpen(fileno(file), flags, existed);
    }
    return file;
}

int fclose(FILE *file) {
    static auto real = Next<int (*)(FILE *)>("fclose");
    if (file != nullptr && g_file[0] != '\0') {
        const int saved = errno;
        int fd = fileno(file);
        int mode = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY) {
            fflush(file);
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                TraceWrite(fd, 0, static_cast<std::size_t>(st.st_size));
            }
        }
        errno = saved;
    }
    return real(file);
}

// ---- Children ----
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
    }
}

int execv(const char *path, char *const argv[]) {
    static auto real = Next<int (*)(const char *, char *const[])>("execv");
    PassOnTrace();
    return real(path, argv);
}

int execvp(const char *file, char *const argv[]) {
    static auto real = Next<int (*)(const char *, char *const[])>("execvp");
    PassOnTrace();
    return real(file, argv);
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    static auto real = Next<int (*)(const char *, char *const[], char *const[])>("execve");
    if (g_file[0] == '\0' || g_preload[0] == '\0' || envp == nullptr) {
        return real(path, argv, envp);
    }
    // The given environment without our names, then ours: a fixed array, since this runs
    // between fork and exec.
    static char *env[4096];
    static char preload[sizeof g_preload + 16];
    static char file[sizeof g_file + 32];
    static char child[] = "CALL_RECORDER_CHILD=1";
    static char asan[sizeof g_asanOptions + 16];
    std::size_t n = 0;
    bool hasAsan = false;
    for (char *const *e = envp; *e != nullptr && n + 5 < sizeof env / sizeof env[0]; ++e) {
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
    env[n] = nullptr;
    return real(path, argv, env);
}

// ---- Changes of names ----

int unlink(const char *path) {
    static auto real = Next<int (*)(const char *)>("unlink");
    int result = real(path);
    if (result == 0) {
        const int saved = errno;
        char full[4096];
        Absolute(AT_FDCWD, path, full, sizeof full);
        TraceFs("unlink", full);
        if (!g_child && Watched(path)) {
            PointAndMaybeDie(kUnlink, path);
        }
        errno = saved;
    }
    return result;
}

int unlinkat(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("unlinkat");
    char full[4096];
    Absolute(dirfd, path, full, sizeof full);  // before: dirfd may name what goes
    int result = real(dirfd, path, flags);
    if (result == 0) {
        TraceFs((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", full);
    }
    return result;
}

int rmdir(const char *path) {
    static auto real = Next<int (*)(const char *)>("rmdir");
    int result = real(path);
    if (result == 0) {
        char full[4096];
        Absolute(AT_FDCWD, path, full, sizeof full);
        TraceFs("rmdir", full);
    }
    return result;
}

int mkdir(const char *path, mode_t mode) {
    static auto real = Next<int (*)(const char *, mode_t)>("mkdir");
    int result = real(path, mode);
    if (result == 0) {
        char full[4096];
        Absolute(AT_FDCWD, path, full, sizeof full);
        TraceFs("mkdir", full);
    }
    return result;
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    static auto real = Next<int (*)(int, const char *, mode_t)>("mkdirat");
    int result = real(dirfd, path, mode);
    if (result == 0) {
        char full[4096];
        Absolute(dirfd, path, full, sizeof full);
        TraceFs("mkdir", full);
    }
    return result;
}

int rename(const char *from, const char *to) {
    static auto real = Next<int (*)(const char *, const char *)>("rename");
    int result = real(from, to);
    if (result == 0) {
        const int saved = errno;
        char a[4096];
        char b[4096];
        Absolute(AT_FDCWD, from, a, sizeof a);
        Absolute(AT_FDCWD, to, b, sizeof b);
        TraceFs("rename", a, b);
        if (!g_child) {
            Record("rename %s %s", Text(from), Text(to));
            PointAndMaybeDie(kRename, Text(to));
        }
        errno = saved;
    }
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static auto real = Next<int (*)(int, const char *, int, const char *)>("renameat");
    int result = real(fromDir, from, toDir, to);
    if (result == 0) {
        char a[4096];
        char b[4096];
        Absolute(fromDir, from, a, sizeof a);
        Absolute(toDir, to, b, sizeof b);
        TraceFs("rename", a, b);
    }
    return result;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    static auto real =
        Next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) {
        char a[4096];
        char b[4096];
        Absolute(fromDir, from, a, sizeof a);
        Absolute(toDir, to, b, sizeof b);
        TraceFs("rename", a, b);  // an exchange is never asked for here
    }
    return result;
}

// ---- Data ----

// Whether this write of the program to path is the one the test asked to fail; then errno is
// set and the failure recorded.
bool FailWrite(const char *path) {
    if (g_failWriteNth == 0 || g_file[0] == '\0') {
        return false;
    }
    const char *prefix = strcmp(g_failWritePlace, "boot") == 0     ? kBootMountPoint
                         : strcmp(g_failWritePlace, "volume") == 0 ? "/volume"
                         : strcmp(g_failWritePlace, "system") == 0 ? "/tmpRoot/"
                                                                   : nullptr;
    const bool onPlace = prefix != nullptr && strncmp(path, prefix, strlen(prefix)) == 0;
    if (!onPlace) {
        return false;
    }
    const long n = PlaceWrites(true);
    if (n != g_failWriteNth) {
        return false;
    }
    Record("write-failed %s %ld %s %d", g_failWritePlace, n, path, g_failWriteErrno);
    errno = g_failWriteErrno;
    return true;
}

// Writes to the watched files: at the kill point only the first half of the data is written
// before the program dies.
ssize_t write(int fd, const void *data, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    char path[4096];
    if (g_failWriteNth != 0) {
        const int saved = errno;
        DescriptorPath(fd, path, sizeof path);
        errno = saved;
        if (FailWrite(path)) {
            return -1;
        }
    }
    if (g_file[0] != '\0' && !g_child) {
        const int saved = errno;
        DescriptorPath(fd, path, sizeof path);
        errno = saved;
        if (Watched(path) && Point(kWrite, path)) {
            ssize_t half = real(fd, data, size / 2);
            if (half > 0) {
                TraceWrite(fd, lseek(fd, 0, SEEK_CUR) - half, static_cast<std::size_t>(half));
            }
            Die(kWrite);
        }
    }
    ssize_t result = real(fd, data, size);
    if (result > 0 && g_file[0] != '\0') {
        const int saved = errno;
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= result) {  // a pipe or a terminal has no offset: never watched anyway
            TraceWrite(fd, end - result, static_cast<std::size_t>(result));
        }
        errno = saved;
    }
    return result;
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t size,
                        unsigned int flags) {
    static auto real =
        Next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
    char path[4096];
    off_t start = outOffset != nullptr ? *outOffset : lseek(out, 0, SEEK_CUR);
    if (g_failWriteNth != 0) {
        const int saved = errno;
        DescriptorPath(out, path, sizeof path);
        errno = saved;
        if (FailWrite(path)) {
            return -1;
        }
    }
    if (g_file[0] != '\0' && !g_child) {
        const int saved = errno;
        DescriptorPath(out, path, sizeof path);
        errno = saved;
        if (Watched(path) && Point(kWrite, path)) {
            // Half of what this call would copy: the file's size tells how much that is.
            struct stat st {};
            std::size_t half = fstat(in, &st) == 0 ? static_cast<std::size_t>(st.st_size) / 2 : 0;
            if (half > 0) {
                ssize_t copied = real(in, inOffset, out, outOffset, std::min(size, half), flags);
                if (copied > 0) {
                    TraceWrite(out, start, static_cast<std::size_t>(copied));
                }
            }
            Die(kWrite);
        }
    }
    ssize_t result = real(in, inOffset, out, outOffset, size, flags);
    if (result > 0) {
        TraceWrite(out, start, static_cast<std::size_t>(result));
    }
    return result;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t result = real(fd, data, size, offset);
    if (result >= 0) {
        if (!g_child) {
            RecordProgress(fd, data, static_cast<std::size_t>(result));
        }
        TraceWrite(fd, offset, static_cast<std::size_t>(result));
    }
    return result;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    ssize_t result = real(fd, data, size, offset);
    if (result >= 0) {
        if (!g_child) {
            RecordProgress(fd, data, static_cast<std::size_t>(result));
        }
        TraceWrite(fd, offset, static_cast<std::size_t>(result));
    }
    return result;
}

int ftruncate(int fd, off_t length) {
    static auto real = Next<int (*)(int, off_t)>("ftruncate");
    int result = real(fd, length);
    if (result == 0 && g_file[0] != '\0') {
        const int saved = errno;
        char path[4096];
        DescriptorPath(fd, path, sizeof path);
        char rest[32];
        snprintf(rest, sizeof rest, "%lld", static_cast<long long>(length));
        TraceFs("truncate", path, nullptr, rest);
        errno = saved;
    }
    return result;
}

int ftruncate64(int fd, off64_t length) {
    return ftruncate(fd, static_cast<off_t>(length));
}

int truncate(const char *path, off_t length) {
    static auto real = Next<int (*)(const char *, off_t)>("truncate");
    int result = real(path, length);
    if (result == 0) {
        char full[4096];
        Absolute(AT_FDCWD, path, full, sizeof full);
        char rest[32];
        snprintf(rest, sizeof rest, "%lld", static_cast<long long>(length));
        TraceFs("truncate", full, nullptr, rest);
    }
    return result;
}

// ---- Syncs ----

int fsync(int fd) {
    static auto real = Next<int (*)(int)>("fsync");
    if (g_child) {
        int result = real(fd);
        if (result == 0) {
            TraceFsOfFd("fsync", fd);
        }
        return result;
    }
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
        TraceFs("fsync", path);
        Record("fsync %s", path);
        PointAndMaybeDie(kFsync, path);
        errno = saved;
    }
    return result;
}

int fdatasync(int fd) {
    static auto real = Next<int (*)(int)>("fdatasync");
    int result = real(fd);
    if (result == 0) {
        TraceFsOfFd("fdatasync", fd);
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
        TraceFs("syncfs", path);
        if (!g_child) {
            Record("syncfs %s", path);
        }
        errno = saved;
    }
    return result;
}

void sync() {
    static auto real = Next<void (*)()>("sync");
    real();
    if (g_file[0] != '\0') {
        Record("fs sync");
    }
}

// ---- Pauses ----

unsigned int sleep(unsigned int seconds) {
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

int usleep(useconds_t microseconds) {
    if (!g_child) {
        Record("usleep %u", static_cast<unsigned>(microseconds));
    }
    static auto real = Next<int (*)(useconds_t)>("usleep");
    return real(microseconds);
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (request != nullptr && !g_child) {
        Record("nanosleep %lld.%09ld", static_cast<long long>(request->tv_sec), request->tv_nsec);
    }
    static auto real = Next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remaining);
}

}  // extern "C"
