/*
 * Removes the first item; TLIBCSzListRemove refuses a null or empty list.
 */
#include "core/core.h"

extern "C" const char *TLIBCSzListRemoveHead(TLIBSzList *list) {
    return TLIBCSzListRemove(list, 0);
}
