#include <cstdlib>

#include "core/core.h"

extern "C" void TLIBCVolumeTableFree(VolTabEntry *entries) {
    // Iterative, so a long table cannot exhaust the stack.
    while (entries != nullptr) {
        VolTabEntry *next = entries->next;
        std::free(entries);
        entries = next;
    }
}
