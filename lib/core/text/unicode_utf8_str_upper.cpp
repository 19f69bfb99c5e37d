#include "core/errors/err_state.h"
#include "core/text/unicode_internal.h"

namespace {
// The most UTF-8 bytes one UTF-16 code unit can need, with margin kept from the
// conversion's original sizing.
constexpr int64_t kUtf8BytesPerUnit = 6;
}  // namespace

extern "C" int TLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size) {
    if (source == nullptr || size < 0 || (size > 0 && destination == nullptr)) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*source == '\0') {
        if (size != 0) {
            *destination = '\0';
        }
        return 0;
    }
    kelo::UpperUtf16 upper;
    if (int err = upper.Build(source); err != ERR_NONE) {
        KELO_ERR_SET_IF_CODE(err);
        return -1;
    }
    int64_t capacity = kUtf8BytesPerUnit * upper.length() + 1;
    if (capacity > INT32_MAX) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    kelo::MallocPtr<char> utf8(static_cast<char *>(std::malloc(capacity)));
    if (!utf8) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(capacity), &length, upper.data(), upper.length(),
                &status);
    if (U_FAILURE(status)) {
        KELO_ERR_SET(ERR_UNICODE);
        return -1;
    }
    if (size != 0) {
        // Never a cut text: a truncated upper-cased name would compare as a different one.
        if (length >= size) {
            *destination = '\0';
        } else {
            std::memcpy(destination, utf8.get(), length + 1);
        }
    }
    return length;
}
