// The failures a test asks for: the calls counted, and the one asked for failed without
// reaching the kernel.
#include "tools/callrec/injected_failures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/callrec/paths.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"
#include "updater/boot/boot_media.h"

namespace callrec {

namespace {

// Each function that may fail a call takes the question as the call itself: asking advances a
// count, so a caller asks once per call and, on true, returns its failure with the errno set here
// instead of calling libc. Mounts, unmounts and fsyncs are counted in this process's memory.
// Writes are counted by PlaceWrites in a file, which FailWrite reaches only after the path has
// matched the chosen place.
long g_mounts = 0;
long g_umounts = 0;
long g_fsyncsOfPath = 0;

}  // namespace

bool MountFails() {
    // Counting starts at 1: with g_failMount 2 the first mount passes, the second fails and the
    // third passes again, while 0 matches none.
    if (++g_mounts != g_failMount) {
        return false;
    }
    errno = EIO;
    return true;
}

bool UmountBusy(const char *target) {
    if (++g_umounts != g_busyUmount) {
        return false;
    }
    Record("umount %s busy", Text(target));
    errno = EBUSY;
    return true;
}

bool FsyncFails(const char *path) {
    // The path is compared before the count moves, so only fsyncs of g_failFsync are numbered; an
    // Nth of 0 fails them all.
    if (g_failFsync[0] == '\0' || strcmp(path, g_failFsync) != 0 ||
        !(++g_fsyncsOfPath == g_failFsyncNth || g_failFsyncNth == 0)) {
        return false;
    }
    Record("fsync %s failed", path);
    errno = EIO;
    return true;
}

bool FailWrite(int fd) {
    if (g_failWriteNth == 0) {
        return false;
    }
    char path[4096];
    const int saved = errno;
    DescriptorPath(fd, path, sizeof path);
    errno = saved;
    if (g_file[0] == '\0') {
        return false;
    }
    const char *prefix = strcmp(g_failWritePlace, "boot") == 0     ? kBootMountPoint
                         : strcmp(g_failWritePlace, "volume") == 0 ? "/volume"
                         : strcmp(g_failWritePlace, "system") == 0 ? "/tmpRoot/"
                                                                   : nullptr;
    // A plain text prefix: "/volume" also takes in "/volume1/x". An unknown place leaves prefix
    // null, and nothing fails.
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

// The count lives in a file beside the recording, under a lock: the program and its children
// count alike.
long PlaceWrites(bool add) {
    char name[sizeof g_file + 16];
    snprintf(name, sizeof name, "%s.writes", g_file);
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    // Held from the read to the write back, so that two processes cannot both read 4 and both
    // store 5.
    flock(fd, LOCK_EX);
    long count = 0;
    // A file just created is empty, so the read comes up short and the count starts from 0.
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

}  // namespace callrec
