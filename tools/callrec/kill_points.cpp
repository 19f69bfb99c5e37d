// The kill points: each one recorded and counted by kind, and the program killed at the one
// the test asked for.
#include "tools/callrec/kill_points.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"
#include "updater/boot/boot_media.h"

namespace callrec {

namespace {

constexpr const char *kKindNames[kKinds] = {"spawn", "write",  "rename", "unlink",  "fsync",
                                            "mount", "umount", "sleep",  "progress"};
long g_points[kKinds];

// In a page shared with the children that run on in a copy of the program; null elsewhere.
std::atomic<long> *g_flagWrites = nullptr;

// The descriptors open in this process, but for the one that counts them.
int OpenDescriptors() {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    int count = 0;
    char entries[4096];
    for (ssize_t n; (n = getdents64(dir, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            count += entry->d_name[0] != '.' ? 1 : 0;
            at += entry->d_reclen;
        }
    }
    close(dir);
    return count - 1;
}

// The program killed from its child, which goes on once it has another parent: the program
// is gone then, and a child tied to the program's life has had its signal. What the child
// finds of the boot-media lock at that moment is recorded, and what it holds open.
void KillTheProgram() {
    const pid_t program = g_program;
    kill(program, SIGKILL);
    for (int waited = 0; getppid() == program && waited < 10000; ++waited) {
        poll(nullptr, 0, 1);
    }
    RecordBootSem("orphan");
    Record("orphan descriptors %d", OpenDescriptors());
}

}  // namespace

bool Point(Kind kind, const char *detail) {
    long n = ++g_points[kind];
    Record("point %s %s", kKindNames[kind], detail);
    if (g_pointTimes) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        Record("time %s %ld %lld", kKindNames[kind], n,
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    }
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

void ShareFlagWrites() {
    void *page = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        g_flagWrites = new (page) std::atomic<long>(0);
    }
}

void FlagPoint(int fd, const void *data) {
    if (g_file[0] == '\0' || g_flagWrites == nullptr) {
        return;
    }
    char path[4096];
    const int saved = errno;
    DescriptorPath(fd, path, sizeof path);
    if (strcmp(path, kInstallFlagPath) == 0) {
        long n = ++*g_flagWrites;
        Record("point flag %c", *static_cast<const char *>(data));
        if (g_killAt == n && strcmp(g_killKind, "flag") == 0) {
            Record("killed flag %ld", n);
            if (getpid() != g_program) {
                KillTheProgram();
            } else {
                kill(getpid(), SIGKILL);
                for (;;) {
                    pause();
                }
            }
        }
    }
    errno = saved;
}

}  // namespace callrec
