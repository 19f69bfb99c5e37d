#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/owners.h"
#include "updater/updater.h"

namespace {

// A reader that polls the progress file may hold its lock briefly; the updater retries for
// about 7 ms and then drops the record rather than stall the update.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;
constexpr int kProgressMax = 100;
constexpr std::size_t kProgressRecordSize = 24;

bool LockExclusive(int fd, bool wait) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (!wait) {
        return false;
    }
    for (int attempt = 0; attempt < kLockRetries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        usleep(kLockRetryPauseUs);
    }
    return false;
}

// The status files lie in "/tmp", where anyone may plant a name: the file is written only
// when it is root's own regular file with no other name. Anything else at the name (a link, a
// FIFO, another user's file, a second link to a system file) is removed and the file made
// afresh, so the caller still finds its file at its path and nothing is written through it.
kelo::UniqueFd OpenStatusFile(const char *path) {
    kelo::UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        st.st_nlink == 1) {
        return fd;
    }
    fd.reset();
    if (unlink(path) != 0 && errno != ENOENT) {
        // A directory at the name goes when it is empty; one that is not stays, and the
        // record is dropped.
        if (errno != EISDIR || rmdir(path) != 0) {
            return {};
        }
    }
    fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd;
}

}  // namespace

int UPDTWriteStatusFile(const char *path, const char *text, bool wait) {
    // Never truncate an existing file: its reader may be looking at it right now.
    kelo::UniqueFd fd = OpenStatusFile(path);
    if (!fd) {
        return -1;
    }
    if (!LockExclusive(fd.get(), wait)) {
        return -2;
    }
    std::size_t len = strlen(text);
    int result = pwrite(fd.get(), text, len, 0) == static_cast<ssize_t>(len) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return result;
}

void UPDTSetProgress(char letter, int value) {
    if (value > kProgressMax) {
        value = kProgressMax;
    }
    char record[kProgressRecordSize];
    snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    (void)UPDTWriteStatusFile(kProgressFile, record, true);
}
