#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" int TLIBCSzListFind(const TLIBSzList *list, const char *string) {
    // A list ordered ignoring case cannot be searched by bytes with a binary search.
    if (list == nullptr || string == nullptr || list->sortMode == TLIB_SZLIST_SORT_UNICODE_CASE) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::ModeComparer comparer;
    (void)comparer.Init(TLIB_SZLIST_SORT_BYTES, string);  // cannot fail for bytes
    kelo::SearchResult at = list->sortMode == TLIB_SZLIST_SORT_BYTES
                                ? kelo::BinarySearch(list, 0, list->count - 1, comparer)
                                : kelo::LinearSearch(list, 0, list->count, comparer, true);
    return at.found ? at.position : -1;
}
