#include "updater/updater.h"

// The disk check is not built yet: with no system read from the disk nothing blocks.
int UPDTDiskCheck() { return 0; }
