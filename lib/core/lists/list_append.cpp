/*
 * Appends by inserting at the current count; a sorted list still picks its own position.
 */
#include "core/core.h"

extern "C" int TLIBCSzListAppend(TLIBSzList **list, const char *string) {
    int end = (list != nullptr && *list != nullptr) ? (*list)->count : 0;
    return TLIBCSzListInsert(list, end, string);
}
