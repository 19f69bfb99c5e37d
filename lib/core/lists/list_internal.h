// Internal to the core library: layout constants of the string list block and the searches
// shared by its operations.
#ifndef KELO_CORE_LIST_INTERNAL_H
#define KELO_CORE_LIST_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/text/unicode_internal.h"

namespace kelo {

inline constexpr int kListHeaderSize = static_cast<int>(offsetof(TLIBSzList, items));
inline constexpr int kListSlotSize = static_cast<int>(sizeof(char *));

inline bool IsSortMode(int mode) {
    return mode == TLIB_SZLIST_SORT_BYTES || mode == TLIB_SZLIST_SORT_UNICODE_CASE;
}

inline bool IsEmptyItem(const TLIBSzList *list, int index) {
    return list->items[index] == list->empty;
}

// Empty state of a block whose size is set: no items, the string top at the block's end and
// its last byte the shared empty string.
inline void ResetList(TLIBSzList *list) {
    char *end = reinterpret_cast<char *>(list) + list->size;
    list->count = 0;
    list->freeBytes = list->size - kListHeaderSize;
    list->top = end;
    list->empty = end - 1;
    *list->empty = '\0';
}

// A copy of the list in a block of twice its size, its live strings packed again (removed
// items' strings are dropped); the old block is left as it is. Null when the size cannot
// double or the allocation fails.
[[nodiscard]] inline TLIBSzList *ExpandedCopy(const TLIBSzList *list) {
    if (list->size > INT_MAX / 2) {
        return nullptr;
    }
    auto *grown = static_cast<TLIBSzList *>(std::malloc(static_cast<size_t>(list->size) * 2));
    if (grown == nullptr) {
        return nullptr;
    }
    grown->size = list->size * 2;
    ResetList(grown);
    grown->sortMode = list->sortMode;
    grown->count = list->count;
    grown->freeBytes -= list->count * kListSlotSize;
    for (int i = 0; i < list->count; ++i) {
        if (IsEmptyItem(list, i)) {
            grown->items[i] = grown->empty;
            continue;
        }
        size_t bytes = std::strlen(list->items[i]) + 1;
        grown->top -= bytes;
        std::memcpy(grown->top, list->items[i], bytes);
        grown->items[i] = grown->top;
        grown->freeBytes -= static_cast<int>(bytes);
    }
    return grown;
}

// Compares one wanted text with items in a sort mode (or, for the linear scans, with the
// equality of that mode). The Unicode comparison converts the wanted text once.
class ModeComparer {
  public:
    // ERR_NONE, an error code for the caller to store, or kErrAlreadySet.
    [[nodiscard]] int Init(int mode, const char *wanted) {
        mode_ = mode;
        wanted_ = wanted;
        if (mode_ != TLIB_SZLIST_SORT_UNICODE_CASE) {
            return ERR_NONE;
        }
        collator_ = TLIBCUnicodeOpenCollator();
        if (collator_ == nullptr) {
            return kErrAlreadySet;
        }
        return key_.Build(wanted);
    }

    // The sign of (wanted - item) in *order; the result as for Init.
    [[nodiscard]] int Compare(const char *item, int *order) const {
        if (mode_ != TLIB_SZLIST_SORT_UNICODE_CASE) {
            int c = std::strcmp(wanted_, item);
            *order = (c > 0) - (c < 0);
            return ERR_NONE;
        }
        UpperUtf16 itemKey;
        if (int err = itemKey.Build(item); err != ERR_NONE) {
            return err;
        }
        *order = CollateUpper(collator_, key_, itemKey);
        return ERR_NONE;
    }

  private:
    int mode_ = TLIB_SZLIST_SORT_BYTES;
    const char *wanted_ = nullptr;
    const UCollator *collator_ = nullptr;
    UpperUtf16 key_;
};

struct SearchResult {
    bool found;
    int position;  // the equal item, else where the wanted text belongs
    int err;       // as ModeComparer; a failed comparison ends the search as not found
};

// Binary search of items [low, high] of a sorted list. An equal text lands before an
// existing equal item.
inline SearchResult BinarySearch(const TLIBSzList *list, int low, int high,
                                 const ModeComparer &comparer) {
    while (low <= high) {
        int mid = low + (high - low) / 2;
        int order = 0;
        if (int err = comparer.Compare(list->items[mid], &order); err != ERR_NONE) {
            return {false, low, err};
        }
        if (order < 0) {
            high = mid - 1;
        } else if (order > 0) {
            low = mid + 1;
        } else {
            return {true, mid, ERR_NONE};
        }
    }
    return {false, low, ERR_NONE};
}

// First non-empty item in [from, to) equal to the comparer's text (position -1 when none).
// An item that cannot be compared either ends the scan (stopOnError) or counts as unequal;
// then err reports the last such failure.
inline SearchResult LinearSearch(const TLIBSzList *list, int from, int to,
                                 const ModeComparer &comparer, bool stopOnError) {
    int lastErr = ERR_NONE;
    for (int i = from; i < to; ++i) {
        if (IsEmptyItem(list, i)) {
            continue;
        }
        int order = 0;
        if (int err = comparer.Compare(list->items[i], &order); err != ERR_NONE) {
            if (stopOnError) {
                return {false, -1, err};
            }
            lastErr = err;
            continue;
        }
        if (order == 0) {
            return {true, i, ERR_NONE};
        }
    }
    return {false, -1, lastErr};
}

}  // namespace kelo

#endif
