#include <unicode/ustring.h>

#include <cstdlib>

#include "core/errors/err_state.h"

namespace {
// The root locale: case mappings that hold for every language.
constexpr const char *kRootLocale = "";
}  // namespace

extern "C" int TLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **buffer, int capacity) {
    if (source == nullptr || buffer == nullptr || capacity <= 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(*buffer, capacity, source, -1, kRootLocale, &status);
    // A result that exactly fills the buffer comes back unterminated (a mere warning); callers
    // treat the buffer as a zero-terminated string, so that counts as too small as well.
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        return length;
    }
    if (U_FAILURE(status) && length < capacity) {
        KELO_ERR_SET(ERR_UNICODE);
        return -1;
    }
    auto *grown = static_cast<UChar *>(std::realloc(*buffer, (length + 1) * sizeof(UChar)));
    if (grown == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *buffer = grown;
    status = U_ZERO_ERROR;
    length = u_strToUpper(*buffer, length + 1, source, -1, kRootLocale, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        KELO_ERR_SET(ERR_UNICODE);
        return -1;
    }
    return length;
}
