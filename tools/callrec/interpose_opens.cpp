// The opens that may create or truncate a file, and the streams: traced.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tools/callrec/fs_trace.h"
#include "tools/callrec/interpose.h"
#include "tools/callrec/settings.h"

using callrec::g_file;
using callrec::Next;
using callrec::TraceOpen;
using callrec::TraceWrite;

// The mode an open passes after its flags where they ask for one, read in the variadic call
// itself: only there may va_start stand.
#define CALLREC_MODE_AFTER(flags, mode)                    \
    mode_t mode = 0;                                       \
    if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {          \
        va_list modeArgs;                                  \
        va_start(modeArgs, flags);                         \
        mode = static_cast<mode_t>(va_arg(modeArgs, int)); \
        va_end(modeArgs);                                  \
    }

namespace {

// Traces opens in three steps whose order matters: Exists looks for the file, libc opens it, and
// TraceOpen gets the descriptor, the flags and the earlier answer, since after a creating open
// nothing tells whether the file was new. The exported opens differ in the libc function they
// fetch and in the lambda that fits its arguments to the one shape OpenTraced calls. Streams take
// the same steps with flags derived from their mode, and fclose adds their contents. Exists does
// not follow a final symbolic link, so a dangling link counts as there, and it keeps errno as it
// was.
bool Exists(int dirfd, const char *path) {
    const int saved = errno;
    struct stat st {};
    bool exists = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    errno = saved;
    return exists;
}

template <typename Real>
int OpenTraced(Real real, int dirfd, const char *path, int flags, mode_t mode) {
    // The look costs a system call, so it is made only for an open that may create while a
    // recording is on. Without O_CREAT existed is false even for a file that is there.
    bool existed = (flags & O_CREAT) != 0 && g_file[0] != '\0' && Exists(dirfd, path);
    int fd = real(dirfd, path, flags, mode);
    // A failed open is passed on as well, with fd -1.
    TraceOpen(fd, flags, existed);
    return fd;
}

// A stream's open and its writes happen inside glibc, out of reach: the open is traced here,
// and at the close the whole file as one write from its start (what the stream wrote is in
// the page cache by then).
int StreamFlags(const char *mode) {
    if (mode == nullptr) {
        return 0;
    }
    // Only the first letter counts: "w+b" creates and truncates, "a+" creates, and "r+" gives 0,
    // so that its open is not traced although fclose still traces its contents.
    if (mode[0] == 'w') {
        return O_CREAT | O_TRUNC;
    }
    return mode[0] == 'a' ? O_CREAT : 0;
}

template <typename Real>
FILE *StreamTraced(Real real, const char *path, const char *mode) {
    int flags = StreamFlags(mode);
    // Nonzero flags from StreamFlags include O_CREAT in both cases, so this is the same test as in
    // OpenTraced.
    bool existed = flags != 0 && g_file[0] != '\0' && Exists(AT_FDCWD, path);
    FILE *file = real(path, mode);
    if (file != nullptr && flags != 0) {
        TraceOpen(fileno(file), flags, existed);
    }
    return file;
}

}  // namespace

extern "C" {

CALLREC_EXPORT int open(const char *path, int flags, ...) {
    static auto real = Next<int (*)(const char *, int, ...)>("open");
    CALLREC_MODE_AFTER(flags, mode);
    // The lambda drops the directory, which open does not take; AT_FDCWD serves the look in
    // Exists, which then resolves a relative path just as open does. mode is 0 where the flags ask
    // for none.
    return OpenTraced([](int, const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD,
                      path, flags, mode);
}

CALLREC_EXPORT int open64(const char *path, int flags, ...) {
    static auto real = Next<int (*)(const char *, int, ...)>("open64");
    CALLREC_MODE_AFTER(flags, mode);
    return OpenTraced([](int, const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD,
                      path, flags, mode);
}

CALLREC_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    static auto real = Next<int (*)(int, const char *, int, ...)>("openat");
    CALLREC_MODE_AFTER(flags, mode);
    // Here dirfd goes to both the look and the call, so that both resolve a relative path from the
    // same directory.
    return OpenTraced([](int d, const char *p, int f, mode_t m) { return real(d, p, f, m); }, dirfd,
                      path, flags, mode);
}

CALLREC_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    static auto real = Next<int (*)(int, const char *, int, ...)>("openat64");
    CALLREC_MODE_AFTER(flags, mode);
    return OpenTraced([](int d, const char *p, int f, mode_t m) { return real(d, p, f, m); }, dirfd,
                      path, flags, mode);
}

// The checked forms a fortified build calls; they never create (a mode would be missing).
CALLREC_EXPORT int __open_2(const char *path, int flags) {
    static auto real = Next<int (*)(const char *, int)>("__open_2");
    return OpenTraced([](int, const char *p, int f, mode_t) { return real(p, f); }, AT_FDCWD, path,
                      flags, 0);
}

CALLREC_EXPORT int __open64_2(const char *path, int flags) {
    static auto real = Next<int (*)(const char *, int)>("__open64_2");
    return OpenTraced([](int, const char *p, int f, mode_t) { return real(p, f); }, AT_FDCWD, path,
                      flags, 0);
}

CALLREC_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("__openat_2");
    return OpenTraced([](int d, const char *p, int f, mode_t) { return real(d, p, f); }, dirfd,
                      path, flags, 0);
}

CALLREC_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("__openat64_2");
    return OpenTraced([](int d, const char *p, int f, mode_t) { return real(d, p, f); }, dirfd,
                      path, flags, 0);
}

CALLREC_EXPORT int creat(const char *path, mode_t mode) {
    // creat is by definition an open with these flags. Going through the open above gets it
    // traced, with no libc creat to look up.
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

CALLREC_EXPORT int creat64(const char *path, mode_t mode) {
    return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

CALLREC_EXPORT FILE *fopen(const char *path, const char *mode) {
    static auto real = Next<FILE *(*)(const char *, const char *)>("fopen");
    return StreamTraced(real, path, mode);
}

CALLREC_EXPORT FILE *fopen64(const char *path, const char *mode) {
    static auto real = Next<FILE *(*)(const char *, const char *)>("fopen64");
    return StreamTraced(real, path, mode);
}

CALLREC_EXPORT int fclose(FILE *file) {
    static auto real = Next<int (*)(FILE *)>("fclose");
    if (file != nullptr && g_file[0] != '\0') {
        const int saved = errno;
        int fd = fileno(file);
        // A stream without a descriptor, such as one over memory, gives fd -1 and is left alone.
        int mode = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        // The descriptor's own access mode decides, whatever mode string opened the stream: one
        // that can only read has written nothing.
        if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY) {
            // Has to come before fstat: bytes still in the stream's buffer are in neither the
            // file's size nor its contents.
            fflush(file);
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                // The whole file, not just what this stream added: 20 bytes appended to a file of
                // 100 are traced as 120 bytes from offset 0.
                TraceWrite(fd, 0, static_cast<std::size_t>(st.st_size));
            }
        }
        errno = saved;
    }
    // Last, because the stream and its descriptor are gone after it.
    return real(file);
}

}  // extern "C"
