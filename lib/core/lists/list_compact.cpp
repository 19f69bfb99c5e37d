/*
 * Closes the gaps by sliding later items down in their order, and returns how many slots went.
 */
#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" int TLIBCSzListCompact(TLIBSzList *list) {
    if (list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int kept = 0;
    for (int i = 0; i < list->count; ++i) {
        if (!kelo::IsEmptyItem(list, i)) {
            list->items[kept++] = list->items[i];
        }
    }
    int removed = list->count - kept;
    list->count = kept;
    // Only slots are regained, 24 bytes for three 8-byte pointers; string bytes stay used.
    list->freeBytes += removed * kelo::kListSlotSize;
    return removed;
}
