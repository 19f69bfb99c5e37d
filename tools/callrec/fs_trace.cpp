// The file-system trace, for the crash states a power cut could leave: the "fs" lines of the
// recording and the written bytes in the data file beside it.
#include "tools/callrec/fs_trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

namespace callrec {

namespace {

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

}  // namespace

void TraceFs(const char *kind, const char *path, const char *path2, const char *rest) {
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

void TraceFsOfPath(const char *kind, int dirfd, const char *path, const char *rest) {
    char full[4096];
    Absolute(dirfd, path, full, sizeof full);
    TraceFs(kind, full, nullptr, rest);
}

void TraceRename(int fromDir, const char *from, int toDir, const char *to) {
    char a[4096];
    char b[4096];
    Absolute(fromDir, from, a, sizeof a);
    Absolute(toDir, to, b, sizeof b);
    TraceFs("rename", a, b);
}

// The bytes, read back from the file (which works for a copy between files as for a write
// from memory), go to the data file, and the line names where. Under a lock on the data file:
// the program and its children append to it alike.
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

}  // namespace callrec
