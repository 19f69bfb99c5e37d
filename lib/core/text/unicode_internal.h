// Internal to the core library: UTF-8 text upper-cased into UTF-16 for the case-insensitive
// comparison, shared by the comparison itself and the list searches and sorts that would
// otherwise convert the same wanted text once per item.
#ifndef KELO_CORE_UNICODE_INTERNAL_H
#define KELO_CORE_UNICODE_INTERNAL_H

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/errors/err_state.h"

namespace kelo {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// For buffers that an operation may hand to realloc.
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A helper's failure that the operation it called has already stored in the error state.
inline constexpr int kErrAlreadySet = -1;

// Helpers return ERR_NONE, an error code for the calling operation to store (so the error
// state names the operation's own file), or kErrAlreadySet.
#define KELO_ERR_SET_IF_CODE(err) \
    do {                          \
        if ((err) > 0) {          \
            KELO_ERR_SET(err);    \
        }                         \
    } while (0)

// The UTF-16 upper-cased form of a UTF-8 text (root locale, full case mapping), with the
// buffer sizes the comparison has always used: 2 x (bytes + 1) - 1 code units for the
// conversion, 2 x (UTF-16 length) + 1 for the upper-casing, which grows when a mapping
// expands further.
class UpperUtf16 {
  public:
    [[nodiscard]] int Build(const char *utf8) {
        size_t bytes = std::strlen(utf8);
        if (bytes > (INT32_MAX - 1) / 2) {
            return ERR_OUT_OF_MEMORY;
        }
        int32_t capacity = static_cast<int32_t>(2 * (bytes + 1) - 1);
        MallocPtr<UChar> utf16(static_cast<UChar *>(std::malloc(capacity * sizeof(UChar))));
        if (!utf16) {
            return ERR_OUT_OF_MEMORY;
        }
        UErrorCode status = U_ZERO_ERROR;
        int32_t length16 = 0;
        u_strFromUTF8(utf16.get(), capacity, &length16, utf8, static_cast<int32_t>(bytes), &status);
        if (U_FAILURE(status)) {
            return ERR_UNICODE;
        }
        int32_t upperCapacity = 2 * length16 + 1;
        UChar *upper = static_cast<UChar *>(std::malloc(upperCapacity * sizeof(UChar)));
        if (upper == nullptr) {
            return ERR_OUT_OF_MEMORY;
        }
        int32_t upperLength = TLIBCUnicodeUTF16StrUpper(utf16.get(), &upper, upperCapacity);
        buffer_.reset(upper);  // possibly reallocated; owned again either way
        if (upperLength < 0) {
            return kErrAlreadySet;
        }
        length_ = upperLength;
        return ERR_NONE;
    }

    const UChar *data() const { return buffer_.get(); }
    int32_t length() const { return length_; }

  private:
    MallocPtr<UChar> buffer_;
    int32_t length_ = 0;
};

// -1, 0 or 1 as the collator orders two upper-cased texts.
inline int CollateUpper(const UCollator *collator, const UpperUtf16 &a, const UpperUtf16 &b) {
    switch (ucol_strcoll(collator, a.data(), a.length(), b.data(), b.length())) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        default:
            return 1;
    }
}

}  // namespace kelo

#endif
