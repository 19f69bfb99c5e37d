/*
 * Probes with signal 0, which delivers nothing; any failure reads as not alive.
 */
#include "core/core.h"

extern "C" int TLIBCProcAliveByPidFile(const char *path) {
    return TLIBCProcSignalByPidFile(path, 0) == 0 ? 1 : 0;
}
