#include "updater/updater.h"

// The update sequence is not built yet: the mode ends at once.
int UPDTRunUpdate(const UpdateOptions & /*options*/, const char * /*programPath*/) { return 0; }
