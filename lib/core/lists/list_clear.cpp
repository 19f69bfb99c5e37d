/*
 * Empties the list in place, keeping its block size and sort mode.
 */
#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" void TLIBCSzListClear(TLIBSzList *list) {
    if (list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return;
    }
    kelo::ResetList(list);
}
