// What the update does after staging, and after a failure. Neither action can change the
// update's outcome: each logs its own failures and returns nothing.
#ifndef UPDATER_POST_ACTIONS_H
#define UPDATER_POST_ACTIONS_H

// The script written, run and removed for a dump of the PostgreSQL databases.
inline constexpr char kDumpScriptPath[] = "/tmp/.@DDPGDUMP.sh";
// The reason tied to the system upgrade in a service's list of reasons.
inline constexpr char kUpgradeReason[] = "ovx-upgrade";

// Dumps all PostgreSQL databases of an installed build of 5873 or lower into
// "pgsql-32bit.sql" in the database directory, for the database upgrade of the new system;
// on newer builds only removes a stale dump script.
void UPDTDumpDatabases();
// After a failed update on build 7135: removes "ovx-upgrade" from the reason list ("custom")
// of every package service, keeping the list's other entries.
void UPDTResetServiceReason();

#endif
