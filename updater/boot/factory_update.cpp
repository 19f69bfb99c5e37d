#include "updater/updater.h"

// The factory partition update is not built yet: the mode ends at once.
int UPDTFactoryUpdate(int * /*stop*/) { return 0; }
