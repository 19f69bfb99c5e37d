// The boot-media holder's record: the pid of the process that raised the install flag and
// holds the boot-media lock. The kernel frees a dead holder's semaphore, not its raised count:
// a record found by the next holder belongs to a run that died holding the lock, and its raise
// is taken back, so the count keeps meaning the boot-media users alive. "/run" is empty after
// a boot, as the count is.
#ifndef UPDATER_BOOT_HOLDER_RECORD_H
#define UPDATER_BOOT_HOLDER_RECORD_H

inline constexpr char kHolderRecord[] = "/run/kelo_boot_media.holder";

// True when root's own record is there, its pid in *pid (0 when it holds none): a file anybody
// else planted never lowers the count.
[[nodiscard]] bool DeadHolderRecorded(long *pid);
// The record made afresh with text: false when it cannot be created. These two make system
// calls only: the child that changes the boot-media users calls them (media_users.cpp).
[[nodiscard]] bool WriteHolderRecord(const char *text);
// The record removed, whatever stands at its name.
void RemoveHolderRecord();

#endif
