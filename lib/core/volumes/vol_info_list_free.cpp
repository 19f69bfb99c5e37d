/*
 * Frees a VolInfo chain node by node; null is a no-op.
 */
#include <cstdlib>

#include "core/core.h"

extern "C" void TLIBCVolInfoListFree(VolInfo *chain) {
    while (chain != nullptr) {
        VolInfo *next = chain->next;
        std::free(chain);
        chain = next;
    }
}
