#include <cstring>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" const char *TLIBCSzListRemove(TLIBSzList *list, int index) {
    if (list == nullptr || list->count <= 0 || index < 0 || index >= list->count) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Only the slot is given back: the string stays readable for the caller until the list
    // is expanded, cleared or freed.
    const char *removed = list->items[index];
    std::memmove(&list->items[index], &list->items[index + 1],
                 (list->count - index - 1) * sizeof(char *));
    --list->count;
    list->freeBytes += kelo::kListSlotSize;
    return removed;
}
