// Runs a file test with effective root ids, for callers that may have dropped their effective
// ids while the files tested are readable by root only.
#ifndef UPDATER_CHECKS_PRIVILEGE_SECTION_H
#define UPDATER_CHECKS_PRIVILEGE_SECTION_H

// Raises the effective group and user ids to 0 where they are not, runs test, and puts the
// noted ids back. Every change is logged at the authorisation facility; a change that fails is
// logged too and ends its step at once (the test still runs when raising failed). errno is
// EPERM on return when putting the ids back failed, else 0. Returns the test's result. A
// process whose effective ids are already 0 changes nothing.
int PrivilegeCriticalSection(int (*test)());

#endif
