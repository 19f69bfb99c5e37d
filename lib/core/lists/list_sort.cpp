#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

namespace {

void SortBytes(TLIBSzList *list) {
    std::stable_sort(list->items, list->items + list->count,
                     [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
}

// Each item is converted once, not once per comparison. ERR_NONE, a code or kErrAlreadySet.
int SortIgnoringCase(TLIBSzList *list) {
    UCollator *collator = TLIBCUnicodeOpenCollator();
    if (collator == nullptr) {
        return kelo::kErrAlreadySet;
    }
    try {
        std::vector<kelo::UpperUtf16> keys(list->count);
        std::vector<int> order(list->count);
        for (int i = 0; i < list->count; ++i) {
            if (int err = keys[i].Build(list->items[i]); err != ERR_NONE) {
                return err;
            }
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return kelo::CollateUpper(collator, keys[a], keys[b]) < 0;
        });
        std::vector<char *> sorted(list->count);
        for (int i = 0; i < list->count; ++i) {
            sorted[i] = list->items[order[i]];
        }
        std::copy(sorted.begin(), sorted.end(), list->items);
    } catch (const std::bad_alloc &) {
        return ERR_OUT_OF_MEMORY;
    }
    return ERR_NONE;
}

}  // namespace

extern "C" int TLIBCSzListSort(TLIBSzList *list, int mode) {
    // A mode outside the known ones would mark the list sorted under no known order, and
    // every later binary search and merge would trust it.
    if (list == nullptr || (mode != TLIB_SZLIST_UNSORTED && !kelo::IsSortMode(mode))) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A list sorted one way and now declared sorted the other way is put in that order too:
    // a binary search over items in the wrong order misses items that are there.
    if (mode != TLIB_SZLIST_UNSORTED && mode != list->sortMode) {
        TLIBCSzListCompact(list);
        if (mode == TLIB_SZLIST_SORT_BYTES) {
            SortBytes(list);
        } else if (int err = SortIgnoringCase(list); err != ERR_NONE) {
            KELO_ERR_SET_IF_CODE(err);
            return -1;
        }
    }
    list->sortMode = mode;
    return 0;
}
