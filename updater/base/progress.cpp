#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/owners.h"
#include "updater/base/own_file.h"
#include "updater/updater.h"

namespace {

// A reader that polls the progress file may hold its lock briefly; the updater retries for
// about 7 ms and then drops the record rather than stall the update.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;
constexpr int kProgressMax = 100;
constexpr std::size_t kProgressRecordSize = 24;
constexpr mode_t kStatusFileMode = 0644;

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

}  // namespace

int UPDTWriteStatusFile(const char *path, const char *text, bool wait) {
    // The status files lie in "/tmp", where anyone may plant a name. Never truncated: a
    // reader may be looking at the file right now.
    kelo::UniqueFd fd = UPDTOpenRootsOwnFile(path, kStatusFileMode);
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
