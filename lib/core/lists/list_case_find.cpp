#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" int TLIBCSzListCaseFind(const TLIBSzList *list, const char *string) {
    // A list ordered by bytes cannot be searched ignoring case with a binary search.
    if (list == nullptr || string == nullptr || list->sortMode == TLIB_SZLIST_SORT_BYTES) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (list->count == 0) {
        return -1;
    }
    kelo::ModeComparer comparer;
    if (int err = comparer.Init(TLIB_SZLIST_SORT_UNICODE_CASE, string); err != ERR_NONE) {
        KELO_ERR_SET_IF_CODE(err);
        return -1;
    }
    // An item the comparison cannot handle is simply not a match.
    kelo::SearchResult at = list->sortMode == TLIB_SZLIST_SORT_UNICODE_CASE
                                ? kelo::BinarySearch(list, 0, list->count - 1, comparer)
                                : kelo::LinearSearch(list, 0, list->count, comparer, false);
    KELO_ERR_SET_IF_CODE(at.err);
    return at.found ? at.position : -1;
}
