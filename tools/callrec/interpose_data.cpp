// The calls that write data or cut a file: traced; the program's writes to watched files are
// kill points, and the one the test asks for fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tools/callrec/fs_trace.h"
#include "tools/callrec/injected_failures.h"
#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

using callrec::DescriptorPath;
using callrec::Die;
using callrec::FailWrite;
using callrec::FlagPoint;
using callrec::g_child;
using callrec::g_file;
using callrec::kWrite;
using callrec::Next;
using callrec::RecordProgress;
using callrec::TraceFs;
using callrec::TraceFsOfPath;
using callrec::TraceWrite;
using callrec::WritePoint;

namespace {

// A write at an offset: the program writes its progress records so, and the trace sees it.
template <typename Real, typename Offset>
ssize_t WriteAt(Real real, int fd, const void *data, size_t size, Offset offset) {
    ssize_t result = real(fd, data, size, offset);
    if (result >= 0) {
        if (!g_child) {
            RecordProgress(fd, data, static_cast<std::size_t>(result));
        }
        TraceWrite(fd, offset, static_cast<std::size_t>(result));
    }
    return result;
}

}  // namespace

extern "C" {

// Writes to the watched files: at the kill point only the first half of the data is written
// before the program dies.
CALLREC_EXPORT ssize_t write(int fd, const void *data, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    if (FailWrite(fd)) {
        return -1;
    }
    if (WritePoint(fd)) {
        ssize_t half = real(fd, data, size / 2);
        if (half > 0) {
            TraceWrite(fd, lseek(fd, 0, SEEK_CUR) - half, static_cast<std::size_t>(half));
        }
        Die(kWrite);
    }
    ssize_t result = real(fd, data, size);
    if (result > 0 && g_file[0] != '\0') {
        const int saved = errno;
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= result) {  // a pipe or a terminal has no offset: never watched anyway
            TraceWrite(fd, end - result, static_cast<std::size_t>(result));
        }
        errno = saved;
        FlagPoint(fd, data);
    }
    return result;
}

CALLREC_EXPORT ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset,
                                       size_t size, unsigned int flags) {
    static auto real =
        Next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
    off_t start = outOffset != nullptr ? *outOffset : lseek(out, 0, SEEK_CUR);
    if (FailWrite(out)) {
        return -1;
    }
    if (WritePoint(out)) {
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
    ssize_t result = real(in, inOffset, out, outOffset, size, flags);
    if (result > 0) {
        TraceWrite(out, start, static_cast<std::size_t>(result));
    }
    return result;
}

CALLREC_EXPORT ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return WriteAt(real, fd, data, size, offset);
}

CALLREC_EXPORT ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    return WriteAt(real, fd, data, size, offset);
}

CALLREC_EXPORT int ftruncate(int fd, off_t length) {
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

CALLREC_EXPORT int ftruncate64(int fd, off64_t length) {
    return ftruncate(fd, static_cast<off_t>(length));
}

CALLREC_EXPORT int truncate(const char *path, off_t length) {
    static auto real = Next<int (*)(const char *, off_t)>("truncate");
    int result = real(path, length);
    if (result == 0) {
        char rest[32];
        snprintf(rest, sizeof rest, "%lld", static_cast<long long>(length));
        TraceFsOfPath("truncate", AT_FDCWD, path, rest);
    }
    return result;
}

}  // extern "C"
