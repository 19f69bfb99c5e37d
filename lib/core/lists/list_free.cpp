/*
 * Releases the one block holding list and strings, so item pointers die too.
 */
#include <cstdlib>

#include "core/core.h"

extern "C" void TLIBCSzListFree(TLIBSzList *list) {
    std::free(list);
}
