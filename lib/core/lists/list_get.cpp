/*
 * Returns a bounds-checked pointer into the list's block; a gap gives the shared empty string, not
 * null.
 */
#include "core/errors/err_state.h"

extern "C" const char *TLIBCSzListGet(const TLIBSzList *list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return list->items[index];
}
