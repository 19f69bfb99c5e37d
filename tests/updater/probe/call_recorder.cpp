// call_recorder: a library preloaded into the real updater binary inside a simulated
// appliance (LD_PRELOAD), for tests that must see what the program asked of the kernel
// without timing it. It appends one line per call to the file named by CALL_RECORDER_FILE:
//   mount SOURCE TARGET TYPE RESULT      RESULT 0, or the errno of a failed mount
//   umount TARGET
//   sleep SECONDS / usleep MICROSECONDS / nanosleep SECONDS.NANOSECONDS
// Pauses of whole seconds (sleep) are recorded with the length asked for and then skipped, so
// a run with a five-second pause takes no five seconds; a test that needs the real pause does
// not preload this. Shorter pauses (polling loops) are recorded and kept. The
// library takes itself out of the environment at load, so children of the program run
// without it and record nothing.
//
// Built without the sanitizers: an instrumented preload would need the sanitizer runtime in
// every child of the program. A sanitized program needs ASAN_OPTIONS=verify_asan_link_order=0,
// since this library is loaded before the runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

char g_file[4096];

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
    unsetenv("LD_PRELOAD");
    unsetenv("CALL_RECORDER_FILE");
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
    int result = real(source, target, type, flags, data);
    Record("mount %s %s %s %d", Text(source), Text(target), Text(type), result == 0 ? 0 : errno);
    return result;
}

int umount(const char *target) {
    Record("umount %s", Text(target));
    static auto real = Next<int (*)(const char *)>("umount");
    return real(target);
}

int umount2(const char *target, int flags) {
    Record("umount %s", Text(target));
    static auto real = Next<int (*)(const char *, int)>("umount2");
    return real(target, flags);
}

unsigned int sleep(unsigned int seconds) {
    Record("sleep %u", seconds);
    return 0;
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
