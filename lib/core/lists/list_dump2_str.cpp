/*
 * Joins the non-empty items with the separator in the caller's buffer and returns the text length
 * without its terminating zero.
 */
#include <syslog.h>

#include <cstdint>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/lists/list_internal.h"

extern "C" int TLIBCSzListDump2Str(const TLIBSzList *list, const char *separator, char *buffer,
                                   int size) {
    if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s:%d Parameter error", __FILE_NAME__, __LINE__);
        return -1;
    }
    // This also terminates the text, since the copies below never write a zero.
    std::memset(buffer, 0, size);
    size_t separatorLength = std::strlen(separator);
    int64_t total = 0;
    bool first = true;
    for (int i = 0; i < list->count; ++i) {
        // Gaps are not items of the text: no empty field, no doubled separator.
        if (kelo::IsEmptyItem(list, i)) {
            continue;
        }
        size_t itemLength = std::strlen(list->items[i]);
        size_t lead = first ? 0 : separatorLength;
        int64_t joined = total + static_cast<int64_t>(lead + itemLength);
        // One byte must remain for the zero: "ab" and "cd" joined by "," make 5, so size 5 fails
        // and size 6 fits. On failure the items joined so far remain in the buffer.
        if (joined >= size) {
            KELO_ERR_SET(ERR_OUTPUT_TOO_SMALL);
            return -1;
        }
        std::memcpy(buffer + total, separator, lead);
        std::memcpy(buffer + total + lead, list->items[i], itemLength);
        total = joined;
        first = false;
    }
    return static_cast<int>(total);
}
