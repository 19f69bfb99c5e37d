#include <cstdint>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

namespace {

using kelo::kErrAlreadySet;
using kelo::ModeComparer;
using kelo::SearchResult;

// The union's working state. In place, the result is the caller's destination (compacted
// first), which appends may move; a fresh result leaves the destination as it was.
struct Union {
    TLIBSzList **result;
    const TLIBSzList *destination;  // a fresh union's unchanged destination; in place unused
    const TLIBSzList *source;
    bool fresh;

    const TLIBSzList *Dest() const { return fresh ? destination : *result; }

    [[nodiscard]] int Append(const char *text) const {
        return TLIBCSzListAppend(result, text) < 0 ? kErrAlreadySet : ERR_NONE;
    }

    [[nodiscard]] int AppendAll(const TLIBSzList *from, int start = 0) const {
        for (int i = start; i < from->count; ++i) {
            if (kelo::IsEmptyItem(from, i)) {
                continue;
            }
            if (int err = Append(from->items[i]); err != ERR_NONE) {
                return err;
            }
        }
        return ERR_NONE;
    }
};

// Both unsorted: the destination's items, then each source item it lacks, by bytes. In place
// the growing result is searched, so a text repeated in the source is added once; a fresh
// union compares with the destination only.
int UnionUnsorted(const Union &u) {
    if (u.fresh) {
        if (int err = u.AppendAll(u.destination); err != ERR_NONE) {
            return err;
        }
    }
    for (int j = 0; j < u.source->count; ++j) {
        if (kelo::IsEmptyItem(u.source, j)) {
            continue;
        }
        ModeComparer comparer;
        (void)comparer.Init(TLIB_SZLIST_SORT_BYTES, u.source->items[j]);
        const TLIBSzList *against = u.Dest();
        if (kelo::LinearSearch(against, 0, against->count, comparer, true).found) {
            continue;
        }
        if (int err = u.Append(u.source->items[j]); err != ERR_NONE) {
            return err;
        }
    }
    return ERR_NONE;
}

// Unsorted destination, sorted source: the destination's items the source lacks and all the
// source's items (in place the source's come last, in a fresh union first).
int UnionIntoUnsorted(const Union &u) {
    const int sourceMode = u.source->sortMode;
    const int destCount = u.Dest()->count;  // in place, the items before the appended ones
    if (int err = u.AppendAll(u.source); err != ERR_NONE) {
        return err;
    }
    for (int k = 0; k < destCount; ++k) {
        // In place the walk goes backwards, so a removal keeps the indices still to visit.
        const int i = u.fresh ? k : destCount - 1 - k;
        const TLIBSzList *dest = u.Dest();
        if (kelo::IsEmptyItem(dest, i)) {
            continue;
        }
        ModeComparer comparer;
        if (int err = comparer.Init(sourceMode, dest->items[i]); err != ERR_NONE) {
            return err;
        }
        SearchResult at = kelo::BinarySearch(u.source, 0, u.source->count - 1, comparer);
        if (at.err != ERR_NONE) {
            return at.err;
        }
        if (!u.fresh && at.found) {
            TLIBCSzListRemove(*u.result, i);
        } else if (u.fresh && !at.found) {
            if (int err = u.Append(dest->items[i]); err != ERR_NONE) {
                return err;
            }
        }
    }
    return ERR_NONE;
}

// Sorted destination, unsorted source: each source item the destination lacks (in the
// destination's mode) is added. In place the result is unsorted while it grows, so the
// destination's own items are searched by halves and the added ones one by one; the caller
// sorts it again at the end. A fresh union compares with the destination only.
int UnionIntoSorted(const Union &u, int mode) {
    if (u.fresh) {
        if (int err = u.AppendAll(u.destination); err != ERR_NONE) {
            return err;
        }
    }
    const int destCount = u.Dest()->count;
    for (int j = 0; j < u.source->count; ++j) {
        if (kelo::IsEmptyItem(u.source, j)) {
            continue;
        }
        ModeComparer comparer;
        if (int err = comparer.Init(mode, u.source->items[j]); err != ERR_NONE) {
            return err;
        }
        const TLIBSzList *dest = u.Dest();
        SearchResult at = kelo::BinarySearch(dest, 0, destCount - 1, comparer);
        if (at.err == ERR_NONE && !at.found && !u.fresh) {
            at = kelo::LinearSearch(dest, destCount, dest->count, comparer, true);
        }
        if (at.err != ERR_NONE) {
            return at.err;
        }
        if (!at.found) {
            if (int err = u.Append(u.source->items[j]); err != ERR_NONE) {
                return err;
            }
        }
    }
    return ERR_NONE;
}

// Both sorted in the same mode: one merge pass; equal items are taken once (the
// destination's). Source items go to the end; the caller sorts the result at the end.
int UnionMerge(const Union &u, int mode) {
    const int destCount = u.Dest()->count;
    int i = 0;
    int j = 0;
    ModeComparer comparer;  // holds the current source item
    int comparerItem = -1;
    while (i < destCount && j < u.source->count) {
        if (kelo::IsEmptyItem(u.source, j)) {
            ++j;
            continue;
        }
        const TLIBSzList *dest = u.Dest();
        if (kelo::IsEmptyItem(dest, i)) {
            ++i;
            continue;
        }
        if (comparerItem != j) {
            if (int err = comparer.Init(mode, u.source->items[j]); err != ERR_NONE) {
                return err;
            }
            comparerItem = j;
        }
        int order = 0;  // source item against destination item
        if (int err = comparer.Compare(dest->items[i], &order); err != ERR_NONE) {
            return err;
        }
        if (order >= 0) {
            if (u.fresh) {
                if (int err = u.Append(dest->items[i]); err != ERR_NONE) {
                    return err;
                }
            }
            ++i;
            j += order == 0 ? 1 : 0;
        } else {
            if (int err = u.Append(u.source->items[j]); err != ERR_NONE) {
                return err;
            }
            ++j;
        }
    }
    if (u.fresh) {
        if (int err = u.AppendAll(u.destination, i); err != ERR_NONE) {
            return err;
        }
    }
    return u.AppendAll(u.source, j);
}

}  // namespace

extern "C" TLIBSzList *TLIBCSzListOr(TLIBSzList **destination, const TLIBSzList *source,
                                     int flags) {
    if (destination == nullptr || *destination == nullptr || source == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int destMode = (*destination)->sortMode;
    const int sourceMode = source->sortMode;
    const bool destSorted = destMode != TLIB_SZLIST_UNSORTED;
    const bool sourceSorted = sourceMode != TLIB_SZLIST_UNSORTED;
    if (destSorted && sourceSorted && destMode != sourceMode) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }

    Union u{destination, *destination, source, flags == TLIB_SZLIST_OR_NEW};
    TLIBSzList *fresh = nullptr;
    if (u.fresh) {
        int64_t capacity = static_cast<int64_t>((*destination)->size - (*destination)->freeBytes) +
                           (source->size - source->freeBytes);
        if (capacity > INT_MAX) {
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        fresh = TLIBCSzListAlloc(static_cast<int>(capacity));
        if (fresh == nullptr) {
            return nullptr;
        }
        u.result = &fresh;
    } else {
        TLIBCSzListCompact(*destination);
        // A list united with itself in place is itself; appending its own items would move
        // the block the source still points into.
        if (source == *destination) {
            return *destination;
        }
        if (destSorted && !sourceSorted) {
            // Appended items must land at the end while the result grows; sorted at the end.
            (*destination)->sortMode = TLIB_SZLIST_UNSORTED;
        }
    }

    int err = ERR_NONE;
    int resultMode = TLIB_SZLIST_UNSORTED;
    if (!destSorted && !sourceSorted) {
        err = UnionUnsorted(u);
    } else if (!destSorted) {
        err = UnionIntoUnsorted(u);
    } else if (!sourceSorted) {
        if (!u.fresh) {
            resultMode = destMode;
        }
        err = UnionIntoSorted(u, destMode);
    } else {
        if (!u.fresh) {
            (*destination)->sortMode = TLIB_SZLIST_UNSORTED;
        }
        resultMode = destMode;
        err = UnionMerge(u, destMode);
    }

    TLIBSzList *result = *u.result;
    if (err == ERR_NONE && resultMode != TLIB_SZLIST_UNSORTED) {
        err = TLIBCSzListSort(result, resultMode) == 0 ? ERR_NONE : kErrAlreadySet;
    }
    if (err != ERR_NONE) {
        KELO_ERR_SET_IF_CODE(err);
        if (u.fresh) {
            TLIBCSzListFree(fresh);
        } else if (resultMode != TLIB_SZLIST_UNSORTED && result->sortMode != resultMode) {
            // Leave the destination in its own order again when that still works, keeping
            // the error state of the failure itself.
            int code = TLIBCErrGet();
            const char *file = TLIBCErrGetFile();
            int line = TLIBCErrGetLine();
            TLIBCSzListSort(result, resultMode);
            TLIBCErrSet(code, file, line);
        }
        return nullptr;
    }
    return result;
}
