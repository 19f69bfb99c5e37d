/*
 * Creates an empty, unsorted list in one block shared by header, item pointers and strings.
 */
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" TLIBSzList *TLIBCSzListAlloc(int capacity) {
    int size = capacity > TLIB_SZLIST_MIN_SIZE ? capacity : TLIB_SZLIST_MIN_SIZE;
    auto *list = static_cast<TLIBSzList *>(std::malloc(size));
    if (list == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // ResetList derives the block's end and free bytes from size, so size must be set first.
    list->size = size;
    list->sortMode = TLIB_SZLIST_UNSORTED;
    kelo::ResetList(list);
    return list;
}
