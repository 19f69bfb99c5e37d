// The child that changes the boot-media users: the one child of the updater that a killed run
// leaves to finish. The count and the record have to move together, and since the flag cannot
// be read back, nothing could tell afterwards how far a killed updater had got between them.
//
// It is started with clone, not fork:
// - CLONE_SYSVSEM: the child shares the updater's semaphore undo, and the kernel gives the
//   boot-media lock back only once both have ended. An updater killed while the child works
//   keeps the lock taken until the change is whole, so the next holder never reads the record
//   that a change still under way is about to write or remove.
// - No fork handler runs, so the child is not tied to the updater's life (child_guard.cpp),
//   and the kernel gives a new process no parent-death signal. Whether the updater is still
//   alive does not matter to the child: the change is whole either way, and a raise whose
//   holder died is taken back by the next holder through the record.
// Every signal is blocked across the clone and stays blocked in the child: none of the
// updater's handlers runs there, and nothing but SIGKILL ends it; its own session keeps a
// signal to the updater's process group away from it. It closes what it inherited (a lock, or
// a pipe whose reader waits for its end, must not outlive the updater through it), makes only
// system calls (the updater may have threads, whose locks a copy of its memory may find
// taken) and ends by returning from its function, which glibc follows with the exit system
// call: the updater's exit handlers and stdio buffers are not its to run. (Not _exit: before a
// call that does not return, a sanitized build checks the stack, and would take this child's
// for a broken one.)
#include "updater/boot/media_users.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/core.h"
#include "core/owners.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/holder_record.h"

namespace {

// The child's report in its exit status: a marker, then per change its flag write and whether
// the record followed.
constexpr int kReported = 0x40;
constexpr int kBitsPerChange = 3;
constexpr int kFlagBits = 0x3;
constexpr int kRecordedBit = 0x4;
static_assert(kReported >> (kBitsPerChange * kMaxUsersChanges) == 1);

// The child runs in its own copy of this process's memory: one stack serves every child.
alignas(16) unsigned char g_childStack[128 * 1024];

FlagWrite WriteInstallFlag(char value) {
    kelo::UniqueFd fd(open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        return FlagWrite::kNotOpened;
    }
    return TLIBCProcWrite(fd.get(), &value, 1) == 1 ? FlagWrite::kWritten : FlagWrite::kNotWritten;
}

bool ChangeRecord(const char *record) {
    if (record != nullptr) {
        return WriteHolderRecord(record);
    }
    RemoveHolderRecord();
    return true;
}

int ChangeInChild(void *context) {
    (void)setsid();
    // Without close_range (kernels before 5.9) the copies live only as long as the child.
    (void)close_range(0, ~0U, 0);
    const auto &changes = *static_cast<const std::span<const UsersChange> *>(context);
    int report = kReported;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        FlagWrite flag = WriteInstallFlag(changes[i].flag);
        bool recorded = flag == FlagWrite::kWritten && ChangeRecord(changes[i].record);
        report |= (static_cast<int>(flag) | (recorded ? kRecordedBit : 0))
                  << (kBitsPerChange * static_cast<int>(i));
    }
    return report;
}

// The child's exit status, or -1 when it could not be started or waited for.
int RunChild(std::span<const UsersChange> changes) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid =
        clone(ChangeInChild, g_childStack + sizeof g_childStack, CLONE_SYSVSEM | SIGCHLD, &changes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void ChangeMediaUsers(std::span<const UsersChange> changes, std::span<UsersChanged> results) {
    for (auto &result : results) {
        result = UsersChanged{};
    }
    if (changes.size() > kMaxUsersChanges || results.size() < changes.size()) {
        return;
    }
    int report = RunChild(changes);
    if (report < 0 || (report & kReported) == 0) {
        return;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        int bits = report >> (kBitsPerChange * static_cast<int>(i));
        results[i].flag = static_cast<FlagWrite>(bits & kFlagBits);
        results[i].recorded = (bits & kRecordedBit) != 0;
    }
}
