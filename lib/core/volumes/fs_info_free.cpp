/*
 * Frees one record obtained from the malloc family; null is accepted.
 */
#include <cstdlib>

#include "core/core.h"

extern "C" void TLIBCFsInfoFree(FS_INFO *info) {
    std::free(info);
}
