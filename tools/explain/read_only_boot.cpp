#include "read_only_boot.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "updater/boot/boot_media.h"

namespace {

constexpr char kMountTemplateEnd[] = "XXXXXX";
// The lock is waited for in slices, so that a held-back signal ends the wait soon.
constexpr unsigned kLockSliceMs = 100;
// Said only if a held-back signal lets the program live on after the release.
constexpr char kStopped[] = "stopped by a signal";

// The stop signals the program was not told to ignore (nohup ignores SIGHUP).
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

bool AnyPending(const sigset_t &set) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) == 1 && sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

ReadOnlyBoot::ReadOnlyBoot(const std::string &device, std::string *why) : stops_(StopSignals()) {
    sigset_t held = stops_;
    if (getenv(kPauseMountedVariable) != nullptr) {
        sigaddset(&held, SIGUSR1);
    }
    holding_ = sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
    if (!TakeLock(why) || !Mount(device, why)) {
        Release();
        return;
    }
    PauseForTests();
    // The safe point before the reading: a signal that came meanwhile is not kept waiting.
    if (AnyPending(stops_)) {
        *why = kStopped;
        Release();
    }
}

bool ReadOnlyBoot::TakeLock(std::string *why) {
    for (unsigned waited = 0; waited < kBootLockWaitMs; waited += kLockSliceMs) {
        if (AnyPending(stops_)) {
            *why = kStopped;
            return false;
        }
        const int taken = KELOBootSemTimedWait(kLockSliceMs);
        if (taken == 1) {
            locked_ = true;
            return true;
        }
        if (taken == 0) {
            *why = "the boot-media lock could not be taken";
            return false;
        }
    }
    *why = "another program kept the boot-media lock for " +
           std::to_string(kBootLockWaitMs / 1000) + " seconds; run keloexplain again";
    return false;
}

bool ReadOnlyBoot::Mount(const std::string &device, std::string *why) {
    std::string dir = std::string(kBootCheckMountPrefix) + kMountTemplateEnd;
    if (mkdtemp(dir.data()) == nullptr) {
        *why = std::string("no private mount point: ") + strerror(errno);
        return false;
    }
    dir_ = dir;
    constexpr unsigned long kFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SILENT;
    for (const char *type : {"ext2", "ext4", "vfat"}) {
        if (mount(device.c_str(), dir_.c_str(), type, kFlags, nullptr) == 0) {
            mounted_ = true;
            return true;
        }
    }
    *why = device + " could not be mounted read-only: " + strerror(errno);
    return false;
}

void ReadOnlyBoot::PauseForTests() {
    const char *seconds = getenv(kPauseMountedVariable);
    if (seconds == nullptr) {
        return;
    }
    sigset_t wake = stops_;
    sigaddset(&wake, SIGUSR1);
    const timespec limit = {static_cast<time_t>(atoi(seconds)), 0};
    siginfo_t info{};
    int sig;
    while ((sig = sigtimedwait(&wake, &info, &limit)) < 0 && errno == EINTR) {
    }
    // Taken from the pending ones by the wait: held back again for the safe point after it.
    if (sig > 0 && sig != SIGUSR1) {
        raise(sig);
    }
}

void ReadOnlyBoot::Release() {
    if (mounted_) {
        mounted_ = false;
        if (umount2(dir_.c_str(), UMOUNT_NOFOLLOW) != 0) {
            (void)umount2(dir_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    if (!dir_.empty()) {
        (void)rmdir(dir_.c_str());
        dir_.clear();
    }
    if (locked_) {
        locked_ = false;
        // A failed release has logged why; nothing of it is this check's to report.
        (void)KELOBootSemSignal();
    }
    if (holding_) {
        holding_ = false;
        // A signal held back meanwhile acts now.
        sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
}
