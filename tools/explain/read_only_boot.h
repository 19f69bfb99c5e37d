// The boot partition mounted read-only at a private directory under "/run" for keloexplain's
// check, under the boot-media lock. An update that wants the partition meanwhile waits for the
// check as for any other holder: the check keeps it only while it reads a few files and
// prints nothing until it has given everything back, so the wait is short. Without the lock a
// check could leave a read-only mount that an update's read-write mount trips over.
//
// The default action of SIGINT, SIGTERM or SIGHUP would end the program in the middle of any
// call, past every destructor, with the partition still mounted. So from the taking of the
// lock to its release they are held back (those not ignored) and act only once the partition
// is unmounted, its directory removed and the lock given back: at the safe points (while the
// lock is waited for, before the reading) or at the release. A SIGKILL still leaves the mount; the
// next update takes it over.
#ifndef TOOLS_EXPLAIN_READ_ONLY_BOOT_H
#define TOOLS_EXPLAIN_READ_ONLY_BOOT_H

#include <signal.h>

#include <string>

// For tests: set to a number of seconds, the check waits that long once the partition is
// mounted, or until SIGUSR1 (which goes on) or a held-back signal comes, before reading.
inline constexpr char kPauseMountedVariable[] = "KELOEXPLAIN_PAUSE_MOUNTED";
// How long the check waits for another holder of the boot-media lock before it gives up.
inline constexpr unsigned kBootLockWaitMs = 2000;

class ReadOnlyBoot {
  public:
    // Takes the lock and mounts device read-only; *why says why when it is not mounted.
    ReadOnlyBoot(const std::string &device, std::string *why);
    ~ReadOnlyBoot() { Release(); }
    ReadOnlyBoot(const ReadOnlyBoot &) = delete;
    ReadOnlyBoot &operator=(const ReadOnlyBoot &) = delete;

    bool Mounted() const { return mounted_; }
    const std::string &Dir() const { return dir_; }
    // Unmounts, removes the directory, gives the lock back, then lets a held-back signal act.
    // Once only: a second call does nothing.
    void Release();

  private:
    bool TakeLock(std::string *why);
    bool Mount(const std::string &device, std::string *why);
    void PauseForTests();

    sigset_t stops_{};
    sigset_t previous_{};
    bool holding_ = false;  // the signals are held back
    bool locked_ = false;
    std::string dir_;
    bool mounted_ = false;
};

#endif
