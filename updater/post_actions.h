// What the update does after staging, and after a failure.
#ifndef UPDATER_POST_ACTIONS_H
#define UPDATER_POST_ACTIONS_H

// Dumps the PostgreSQL databases of old builds; never fails the update.
void UPDTDumpDatabases();
// Resets the services' reason after a failed update.
void UPDTResetServiceReason();

#endif
