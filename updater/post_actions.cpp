#include "updater/post_actions.h"

// The post-actions are not built yet: nothing to dump or reset.
void UPDTDumpDatabases() {}
void UPDTResetServiceReason() {}
