// What each exit status of the updater means, in words: the one table that the program's
// users (the rehearsal, and whoever explains a run) read.
#ifndef UPDATER_BASE_EXIT_STATUS_H
#define UPDATER_BASE_EXIT_STATUS_H

// The meaning of an exit status; "an exit status the updater does not give" for any other.
const char *UPDTExitStatusMeaning(int status);

#endif
