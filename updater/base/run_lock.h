// One run at a time: the runs that write the boot media, the volume or the status files hold
// an exclusive lock on a file in "/run" for their whole life. The kernel drops it when the
// process dies, however it dies, so a killed run never blocks the next.
#ifndef UPDATER_RUN_LOCK_H
#define UPDATER_RUN_LOCK_H

#include "core/owners.h"

inline constexpr char kRunLockFile[] = "/run/updater.lock";

class RunLock {
  public:
    // Takes the lock without waiting and writes this process's id into the file. false when
    // another run holds it, logged as "another update is running (pid N)" in the system log
    // and the update log, or when the lock cannot be had at all (logged too).
    [[nodiscard]] bool Take();

  private:
    kelo::UniqueFd fd_;
};

#endif
