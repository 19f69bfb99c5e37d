// The boot-media lock: a one-slot System V semaphore shared with the other boot-media
// writers, and the kernel's install-flag count, always taken and given back together.
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "core/owners.h"
#include "updater/boot/boot_media.h"

namespace {

constexpr int kSemPerms = 0666;

// Whether this process holds the lock; a release without it touches nothing.
bool g_held = false;

// One semop on semaphore 0; SEM_UNDO lets the kernel free the slot if the process dies.
bool SemAdjust(int semId, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semId, &op, 1) == 0;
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
bool WriteInstallFlag(char value, const char *failure) {
    kelo::UniqueFd fd(open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE_NAME__, __LINE__, kInstallFlagPath);
        return false;
    }
    if (TLIBCProcWrite(fd.get(), &value, 1) != 1) {
        syslog(LOG_ERR, failure, __FILE_NAME__, __LINE__, kInstallFlagPath);
        return false;
    }
    return true;
}

// The holder's record: the pid of the process that raised the install flag and holds the
// lock. The kernel frees a dead holder's semaphore, not its raised count: a record found by
// the next holder belongs to a run that died holding the lock, and its raise is taken back,
// so the count keeps meaning the boot-media users alive. "/run" is empty after a boot, as the
// count is.
constexpr char kHolderRecord[] = "/run/kelo_boot_media.holder";

// Only root's own record counts: a file anybody else planted never lowers the count.
bool DeadHolderRecorded(long *pid) {
    kelo::UniqueFd fd(open(kHolderRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        st.st_nlink != 1) {
        return false;
    }
    char text[32] = {};
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    *pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    return true;
}

void RecordHolder() {
    (void)unlink(kHolderRecord);
    kelo::UniqueFd fd(
        open(kHolderRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to create %s", __FILE_NAME__, __LINE__, kHolderRecord);
        return;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    (void)!write(fd.get(), text, static_cast<std::size_t>(n));
}

// Under the lock: takes back the raise of a holder that died with it.
void TakeBackDeadHoldersRaise() {
    long pid = 0;
    if (!DeadHolderRecorded(&pid)) {
        return;
    }
    syslog(LOG_ERR, "%s(%d): the boot-media holder %ld died holding it: lower %s", __FILE_NAME__,
           __LINE__, pid, kInstallFlagPath);
    if (WriteInstallFlag('0', "%s(%d): failed to dec refcnt on %s")) {
        (void)unlink(kHolderRecord);
    }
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

int KELOBootSemWait() {
    int semId = -1;
    if (!KELOBootSemGet(&semId)) {
        syslog(LOG_ERR, "KELOBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemAdjust(semId, -1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    TakeBackDeadHoldersRaise();
    if (!WriteInstallFlag('1', "%s(%d): failed to inc refcnt on %s")) {
        SemRelease();
        return 0;
    }
    RecordHolder();
    g_held = true;
    return 1;
}

int KELOBootSemSignal() {
    if (!g_held) {
        return 1;
    }
    bool lowered = WriteInstallFlag('0', "%s(%d): failed to dec refcnt on %s");
    if (lowered) {
        (void)unlink(kHolderRecord);
    }
    if (!SemRelease()) {
        syslog(LOG_ERR, "Signal fail");
    }
    g_held = false;
    return lowered ? 1 : 0;
}
