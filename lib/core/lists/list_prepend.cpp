/*
 * Adds a string at the front by inserting at index 0.
 */
#include "core/core.h"

extern "C" int TLIBCSzListPrepend(TLIBSzList **list, const char *string) {
    return TLIBCSzListInsert(list, 0, string);
}
