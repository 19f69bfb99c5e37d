// The kill points: each one recorded and counted by kind, and the program killed at the one
// the test asked for.
#include "tools/callrec/kill_points.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

namespace callrec {

namespace {

constexpr const char *kKindNames[kKinds] = {"spawn", "write",  "rename", "unlink",  "fsync",
                                            "mount", "umount", "sleep",  "progress"};
long g_points[kKinds];

}  // namespace

bool Point(Kind kind, const char *detail) {
    long n = ++g_points[kind];
    Record("point %s %s", kKindNames[kind], detail);
    return g_killAt == n && strcmp(g_killKind, kKindNames[kind]) == 0;
}

void Die(Kind kind) {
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

bool WritePoint(int fd) {
    if (g_file[0] == '\0' || g_child) {
        return false;
    }
    char path[4096];
    const int saved = errno;
    DescriptorPath(fd, path, sizeof path);
    errno = saved;
    return Watched(path) && Point(kWrite, path);
}

}  // namespace callrec
