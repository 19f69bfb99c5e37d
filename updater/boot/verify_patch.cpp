#include "updater/boot/checksum.h"

// The checksum verifier is not built yet; until it is, nothing counts as verified.
int KELOBootVerifyPatch(const char * /*dir*/) { return -1; }
