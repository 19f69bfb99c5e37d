#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" int TLIBCSzListInsert(TLIBSzList **listp, int index, const char *string) {
    if (listp == nullptr || *listp == nullptr || string == nullptr || index < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    TLIBSzList *list = *listp;
    size_t length = std::strlen(string);

    // A sorted list keeps its order whatever index the caller asked for.
    if (kelo::IsSortMode(list->sortMode) && list->count == 0) {
        index = 0;
    } else if (kelo::IsSortMode(list->sortMode)) {
        kelo::ModeComparer comparer;
        int err = comparer.Init(list->sortMode, string);
        if (err == ERR_NONE) {
            kelo::SearchResult at = kelo::BinarySearch(list, 0, list->count - 1, comparer);
            err = at.err;
            index = at.position;
        } else {
            index = 0;
        }
        // A text the Unicode comparison cannot handle still goes in, where the search ended.
        KELO_ERR_SET_IF_CODE(err);
    }

    int64_t need = static_cast<int64_t>(length) + 1 + kelo::kListSlotSize;
    if (index >= list->count) {
        need += static_cast<int64_t>(index - list->count) * kelo::kListSlotSize;
    }
    if (need > INT_MAX - kelo::kListHeaderSize) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // The string may be one of this list's own items: the block it lives in is released only
    // after the copy.
    TLIBSzList *original = list;
    while (list->freeBytes < need) {
        TLIBSzList *grown = kelo::ExpandedCopy(list);
        if (grown == nullptr) {
            if (list != original) {
                std::free(original);
            }
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (list != original) {
            std::free(list);
        }
        list = grown;
        *listp = list;
    }

    list->top -= length + 1;
    std::memcpy(list->top, string, length + 1);
    if (list != original) {
        std::free(original);
    }

    if (index < list->count) {
        std::memmove(&list->items[index + 1], &list->items[index],
                     (list->count - index) * sizeof(char *));
        ++list->count;
    } else {
        for (int i = list->count; i < index; ++i) {
            list->items[i] = list->empty;
        }
        list->count = index + 1;
    }
    list->items[index] = list->top;
    list->freeBytes -= static_cast<int>(need);
    return index;
}
