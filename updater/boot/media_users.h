// The boot-media users as the kernel counts them (the install flag) and the holder's record
// beside the count, changed together: a write of the flag and the record's change that goes
// with it are one step that no kill of the updater can split.
#ifndef UPDATER_BOOT_MEDIA_USERS_H
#define UPDATER_BOOT_MEDIA_USERS_H

#include <cstddef>
#include <span>

enum class FlagWrite { kWritten, kNotOpened, kNotWritten };

// One change: the flag written ('1' raises the count, '0' lowers it), then, only when that
// went through, the holder's record made afresh with record or, when record is null, removed.
struct UsersChange {
    char flag;
    const char *record;
};

struct UsersChanged {
    FlagWrite flag = FlagWrite::kNotWritten;
    bool recorded = false;
};

inline constexpr std::size_t kMaxUsersChanges = 2;

// Makes the changes in order (at most kMaxUsersChanges), one outcome each in results. They
// are made by a child that a kill of this process does not stop and that holds this process's
// boot-media lock with it, so the next holder finds each change either undone or whole. A
// child that cannot be started or does not report how it ended leaves every outcome as not
// written: nothing is known to have been written.
void ChangeMediaUsers(std::span<const UsersChange> changes, std::span<UsersChanged> results);

#endif
