// What each exit status of the updater means, in words: the one table that the program's
// users (its usage, the manual, the rehearsal, the progress view and the explanation of a
// failed run) read.
#ifndef UPDATER_BASE_EXIT_STATUS_H
#define UPDATER_BASE_EXIT_STATUS_H

#include <cstddef>

struct UPDTExitStatusRow {
    int status;
    const char *meaning;
};

// The meaning of an exit status; "an exit status the updater does not give" for any other.
const char *UPDTExitStatusMeaning(int status);
// Every exit status the updater gives, in the table's order (success first, bad options last):
// for the usage, the manual and the tools that list them.
const UPDTExitStatusRow *UPDTExitStatuses(std::size_t *count);

#endif
