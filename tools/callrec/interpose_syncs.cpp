// The calls that ask for data to reach the disk: traced; the program's fsyncs and syncfs calls
// are also recorded, its fsyncs are kill points, and the one the test asks for fails.
#include <unistd.h>

#include <cerrno>

#include "tools/callrec/fs_trace.h"
#include "tools/callrec/injected_failures.h"
#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/log_marks.h"
#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

using callrec::DescriptorPath;
using callrec::FsyncFails;
using callrec::g_child;
using callrec::g_file;
using callrec::kFsync;
using callrec::MarkLogs;
using callrec::Next;
using callrec::PointAndMaybeDie;
using callrec::Record;
using callrec::TraceFs;
using callrec::TraceFsOfFd;

extern "C" {

// Traces a sync and marks the logs only once libc has made it, and where the call reports a result
// only if that is success. The program's fsync does more: it asks FsyncFails first, which may end
// the call before libc is reached, and after a success it is traced, recorded, marked and only
// then a kill point, so that a program dying there leaves all three behind.
CALLREC_EXPORT int fsync(int fd) {
    static auto real = Next<int (*)(int)>("fsync");
    if (g_child) {
        int result = real(fd);
        if (result == 0) {
            TraceFsOfFd("fsync", fd);
            MarkLogs();
        }
        return result;
    }
    const int saved = errno;
    char path[4096];
    // Resolved before the sync because FsyncFails decides by path; the trace, the record and the
    // kill point reuse it.
    DescriptorPath(fd, path, sizeof path);
    if (FsyncFails(path)) {
        return -1;
    }
    // Undoes what finding the path may have done to errno, so that a failure of the real call is
    // the only change the caller sees.
    errno = saved;
    int result = real(fd);
    if (result == 0) {
        TraceFs("fsync", path);
        Record("fsync %s", path);
        MarkLogs();
        PointAndMaybeDie(kFsync, path);
        errno = saved;
    }
    return result;
}

CALLREC_EXPORT int fdatasync(int fd) {
    static auto real = Next<int (*)(int)>("fdatasync");
    int result = real(fd);
    if (result == 0) {
        // The same for the program and its children: an fdatasync is neither recorded by itself
        // nor a kill point.
        TraceFsOfFd("fdatasync", fd);
        MarkLogs();
    }
    return result;
}

CALLREC_EXPORT int syncfs(int fd) {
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
        MarkLogs();
    }
    return result;
}

CALLREC_EXPORT void sync() {
    static auto real = Next<void (*)()>("sync");
    real();
    if (g_file[0] != '\0') {
        // sync names no file, so there is no path to test as watched: the "fs" line is written
        // directly, for children too.
        Record("fs sync");
    }
    MarkLogs();
}

}  // extern "C"
