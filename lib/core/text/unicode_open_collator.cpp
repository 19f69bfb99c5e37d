#include <unicode/ucol.h>

#include "core/errors/err_state.h"

namespace {
// One collator per process, never closed: opening one loads the root collation data, which
// is far dearer than a comparison. A failed open is retried by the next call.
UCollator *g_collator = nullptr;
}  // namespace

extern "C" UCollator *TLIBCUnicodeOpenCollator(void) {
    if (g_collator != nullptr) {
        return g_collator;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) || collator == nullptr) {
        if (collator != nullptr) {
            ucol_close(collator);
        }
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return nullptr;
    }
    g_collator = collator;
    return g_collator;
}
