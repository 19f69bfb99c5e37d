/*
 * Removes the last item; a null list passes 0, an empty one -1, and TLIBCSzListRemove refuses
 * both.
 */
#include "core/core.h"

extern "C" const char *TLIBCSzListRemoveTail(TLIBSzList *list) {
    return TLIBCSzListRemove(list, list != nullptr ? list->count - 1 : 0);
}
