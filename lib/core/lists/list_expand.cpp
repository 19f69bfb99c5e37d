/*
 * Swaps the list for a repacked copy in a block of twice the size.
 */
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" TLIBSzList *TLIBCSzListExpand(TLIBSzList *list) {
    if (list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    TLIBSzList *grown = kelo::ExpandedCopy(list);
    if (grown == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Freed only after the copy succeeded: on a null return the caller still owns the old list.
    std::free(list);
    return grown;
}
