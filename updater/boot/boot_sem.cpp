// The boot-media lock: a one-slot System V semaphore shared with the other boot-media
// writers, and the kernel's install-flag count, always taken and given back together.
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "updater/boot/boot_media.h"
#include "updater/boot/holder_record.h"
#include "updater/boot/media_users.h"

namespace {

constexpr int kSemPerms = 0666;

// Whether this process holds the lock; a release without it touches nothing.
bool g_held = false;

// One semop on semaphore 0; SEM_UNDO lets the kernel free the slot if the process dies. A
// taking that waits no longer than limit fails with EAGAIN when it passes.
bool SemAdjust(int semId, short delta, const timespec *limit = nullptr) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return (limit == nullptr ? semop(semId, &op, 1) : semtimedop(semId, &op, 1, limit)) == 0;
}

// Gives the semaphore back; failures are logged and do not change the caller's result.
bool SemRelease() {
    int semId = -1;
    if (!KELOBootSemGet(&semId)) {
        syslog(LOG_ERR, "KELOBootSemGet fail\n");
        return false;
    }
    if (!SemAdjust(semId, 1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
}

// The lines name the source file and line: the helper's own name would tell a reader of the
// log nothing about the lock.
constexpr char kRaiseFailure[] = "%s(%d): failed to inc refcnt on %s";
constexpr char kLowerFailure[] = "%s(%d): failed to dec refcnt on %s";

void LogFlagFailure(FlagWrite flag, const char *failure) {
    if (flag == FlagWrite::kNotOpened) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE_NAME__, __LINE__, kInstallFlagPath);
    } else if (flag == FlagWrite::kNotWritten) {
        syslog(LOG_ERR, failure, __FILE_NAME__, __LINE__, kInstallFlagPath);
    }
}

// Under the lock: raises the count for this process and records it as the holder. A record
// found now can only be a dead holder's; its raise is taken back in the same change. True when
// the count was raised.
bool RaiseForThisHolder() {
    UsersChange changes[kMaxUsersChanges];
    std::size_t count = 0;
    long deadHolder = 0;
    const bool takeBack = DeadHolderRecorded(&deadHolder);
    if (takeBack) {
        syslog(LOG_ERR, "%s(%d): the boot-media holder %ld died holding it: lower %s",
               __FILE_NAME__, __LINE__, deadHolder, kInstallFlagPath);
        changes[count++] = {'0', nullptr};
    }
    char record[32];
    snprintf(record, sizeof record, "%ld\n", static_cast<long>(getpid()));
    changes[count++] = {'1', record};
    UsersChanged results[kMaxUsersChanges];
    ChangeMediaUsers({changes, count}, {results, count});
    if (takeBack) {
        LogFlagFailure(results[0].flag, kLowerFailure);
    }
    const UsersChanged &raised = results[count - 1];
    if (raised.flag != FlagWrite::kWritten) {
        LogFlagFailure(raised.flag, kRaiseFailure);
        return false;
    }
    if (!raised.recorded) {
        syslog(LOG_ERR, "%s(%d): failed to create %s", __FILE_NAME__, __LINE__, kHolderRecord);
    }
    return true;
}

}  // namespace

int KELOBootSemGet(int *semId) {
    if (semId == nullptr) {
        return 0;
    }
    int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | kSemPerms);
    if (id >= 0) {
        // Only the creator sets the value; a loser of the race blocks on 0 until then.
        if (semctl(id, 0, SETVAL, 1) != 0) {
            return 0;
        }
        *semId = id;
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    id = semget(kBootSemKey, 1, kSemPerms);
    if (id < 0) {
        return 0;
    }
    *semId = id;
    return 1;
}

namespace {

// 1 held, 0 failure (logged), -1 when another holder kept the lock past limit (not a failure:
// nothing is logged).
int Acquire(const timespec *limit) {
    int semId = -1;
    if (!KELOBootSemGet(&semId)) {
        syslog(LOG_ERR, "KELOBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemAdjust(semId, -1, limit)) {
        if (limit != nullptr && errno == EAGAIN) {
            return -1;
        }
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!RaiseForThisHolder()) {
        SemRelease();
        return 0;
    }
    g_held = true;
    return 1;
}

}  // namespace

int KELOBootSemWait() {
    return Acquire(nullptr);
}

int KELOBootSemTimedWait(unsigned milliseconds) {
    const timespec limit = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    return Acquire(&limit);
}

bool KELOBootSemHeld() {
    return g_held;
}

int KELOBootSemSignal() {
    if (!g_held) {
        return 1;
    }
    const UsersChange lower[] = {{'0', nullptr}};
    UsersChanged lowered[1];
    ChangeMediaUsers(lower, lowered);
    LogFlagFailure(lowered[0].flag, kLowerFailure);
    if (!SemRelease()) {
        syslog(LOG_ERR, "Signal fail");
    }
    g_held = false;
    return lowered[0].flag == FlagWrite::kWritten ? 1 : 0;
}
