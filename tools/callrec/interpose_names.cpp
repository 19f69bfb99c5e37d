// The calls that change names: removals, new directories and renames, traced; the program's
// renames and its removals of watched files are also recorded and kill points, and its
// removals run the test's command.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/callrec/fs_trace.h"
#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"
#include "tools/callrec/test_command.h"

using callrec::Absolute;
using callrec::g_atUnlink;
using callrec::g_child;
using callrec::kRename;
using callrec::kUnlink;
using callrec::Next;
using callrec::PointAndMaybeDie;
using callrec::Record;
using callrec::RunTestCommand;
using callrec::Text;
using callrec::TraceFs;
using callrec::TraceFsOfPath;
using callrec::TraceRename;
using callrec::Watched;

extern "C" {

// Lets libc make each change of a name first and traces it only on success, so that no line stands
// for a change that did not happen. A child's calls stop at the trace. For the program, unlink of
// a watched path and rename go on to a kill point, placed after the change and its trace line, so
// that a program dying there leaves both behind. unlink alone then runs the test's command, last
// and even when the removal failed.
CALLREC_EXPORT int unlink(const char *path) {
    static auto real = Next<int (*)(const char *)>("unlink");
    int result = real(path);
    if (result == 0) {
        // Tracing and the kill point may make calls of their own; the caller gets back the errno
        // the removal left.
        const int saved = errno;
        TraceFsOfPath("unlink", AT_FDCWD, path);
        if (!g_child && Watched(path)) {
            PointAndMaybeDie(kUnlink, path);
        }
        errno = saved;
    }
    // Whatever the removal's result: a name planted here, between a removal and the create
    // that follows it, is what the test stands for.
    if (!g_child && g_atUnlink[0] != '\0') {
        // The command is given the absolute path, so the name does not depend on the directory the
        // program runs in.
        char full[4096];
        Absolute(AT_FDCWD, path, full, sizeof full);
        RunTestCommand(g_atUnlink, "at-unlink", full);
    }
    return result;
}

CALLREC_EXPORT int unlinkat(int dirfd, const char *path, int flags) {
    static auto real = Next<int (*)(int, const char *, int)>("unlinkat");
    char full[4096];
    Absolute(dirfd, path, full, sizeof full);  // before: dirfd may name what goes
    int result = real(dirfd, path, flags);
    if (result == 0) {
        // With AT_REMOVEDIR the call removes a directory, so it is traced under the same kind as
        // rmdir.
        TraceFs((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", full);
    }
    return result;
}

CALLREC_EXPORT int rmdir(const char *path) {
    static auto real = Next<int (*)(const char *)>("rmdir");
    int result = real(path);
    if (result == 0) {
        TraceFsOfPath("rmdir", AT_FDCWD, path);
    }
    return result;
}

CALLREC_EXPORT int mkdir(const char *path, mode_t mode) {
    static auto real = Next<int (*)(const char *, mode_t)>("mkdir");
    int result = real(path, mode);
    if (result == 0) {
        TraceFsOfPath("mkdir", AT_FDCWD, path);
    }
    return result;
}

CALLREC_EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) {
    static auto real = Next<int (*)(int, const char *, mode_t)>("mkdirat");
    int result = real(dirfd, path, mode);
    if (result == 0) {
        // Unlike in unlinkat, the path can be made absolute after the call: making a directory
        // does not take away the one dirfd names.
        TraceFsOfPath("mkdir", dirfd, path);
    }
    return result;
}

CALLREC_EXPORT int rename(const char *from, const char *to) {
    static auto real = Next<int (*)(const char *, const char *)>("rename");
    int result = real(from, to);
    if (result == 0) {
        const int saved = errno;
        TraceRename(AT_FDCWD, from, AT_FDCWD, to);
        if (!g_child) {
            // Recorded before the kill point, so that the recording already has the rename if the
            // program dies there. The point is named by the new path, the one that exists by then.
            Record("rename %s %s", Text(from), Text(to));
            PointAndMaybeDie(kRename, Text(to));
        }
        errno = saved;
    }
    return result;
}

CALLREC_EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static auto real = Next<int (*)(int, const char *, int, const char *)>("renameat");
    int result = real(fromDir, from, toDir, to);
    if (result == 0) {
        // Each name is resolved against its own directory, which may differ; an absolute path
        // ignores its descriptor.
        TraceRename(fromDir, from, toDir, to);
    }
    return result;
}

CALLREC_EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to,
                             unsigned int flags) {
    static auto real =
        Next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) {
        TraceRename(fromDir, from, toDir, to);  // an exchange is never asked for here
    }
    return result;
}

}  // extern "C"
