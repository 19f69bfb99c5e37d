#include "updater/base/run_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/base/log.h"
#include "updater/base/own_file.h"
#include "updater/updater.h"

namespace {

constexpr mode_t kLockFileMode = 0644;  // readable: the holder's id is for anyone to see
// A name replaced between the open and the lock is opened again; a name that keeps changing
// under the program is somebody's doing, and no lock is taken on it.
constexpr int kAttempts = 3;
constexpr std::size_t kPidTextSize = 32;
// A run that died can leave the lock to a short-lived helper of its own for a moment (the
// child that changes the boot-media users copies the run's descriptors and closes them as
// its first step): a lock whose recorded holder is dead is waited for this long.
constexpr int kDeadHolderWaits = 100;
constexpr useconds_t kDeadHolderPauseUs = 10000;

// The holder's id as it wrote it, or 0 when it has not yet or the file cannot be read.
long HolderPid(int fd) {
    char text[kPidTextSize] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return 0;
    }
    long pid = strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

void LogBusy(long holder) {
    char text[64];
    if (holder > 0) {
        snprintf(text, sizeof text, "another update is running (pid %ld)", holder);
    } else {
        snprintf(text, sizeof text, "another update is running (pid unknown)");
    }
    UPDT_LOG_ERR("%s", text);
    UPDTWriteLog(text);
}

// Whether the descriptor is still the file at the lock's name: a lock on a file that lost
// its name excludes nobody.
bool StillNamed(int fd) {
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(kRunLockFile, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool Alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// Takes the lock a dead holder's leftover still holds, once that lets it go: true when taken.
bool TakeFromDeadHolder(int fd, long holder) {
    if (holder <= 0 || Alive(holder)) {
        return false;
    }
    for (int wait = 0; wait < kDeadHolderWaits; ++wait) {
        usleep(kDeadHolderPauseUs);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            UPDT_LOG_ERR("the update lock was still held after its holder (pid %ld) died: taken",
                         holder);
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return false;
}

void WriteOwnPid(int fd) {
    const std::string text = std::to_string(getpid()) + "\n";
    // The id only names the holder in another run's refusal; the lock holds without it.
    if (ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, text.data(), text.size(), 0);
    }
}

}  // namespace

bool RunLock::Take() {
    if (fd_) {
        return true;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        kelo::UniqueFd fd = UPDTOpenRootsOwnFile(kRunLockFile, kLockFileMode);
        if (!fd) {
            UPDT_LOG_ERR("cannot open the update lock %s [%m]", kRunLockFile);
            return false;
        }
        int rc;
        while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0 && errno == EWOULDBLOCK && TakeFromDeadHolder(fd.get(), HolderPid(fd.get()))) {
            rc = 0;
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK) {
                LogBusy(HolderPid(fd.get()));
            } else {
                UPDT_LOG_ERR("cannot lock the update lock %s [%m]", kRunLockFile);
            }
            return false;
        }
        if (StillNamed(fd.get())) {
            WriteOwnPid(fd.get());
            fd_ = std::move(fd);
            return true;
        }
    }
    UPDT_LOG_ERR("the update lock %s keeps changing, no lock taken", kRunLockFile);
    return false;
}
