/*
 * Splits a string at each delimiter character and appends the non-empty pieces to the caller's
 * list, returning how many were added.
 */
#include <cstring>

#include "core/errors/err_state.h"
#include "core/text/unicode_internal.h"

extern "C" int TLIBCStrTok(const char *string, const char *delimiters, TLIBSzList **list) {
    if (string == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The split writes zero bytes into its text, and the caller's string stays intact.
    kelo::MallocPtr<char> copy(strdup(string));
    if (!copy) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int tokens = 0;
    char *cursor = copy.get();
    // "a,,b" split at "," appends "a" and "b" and returns 2; a string of delimiters alone returns
    // 0.
    while (char *token = TLIBCStrSepNext(&cursor, delimiters)) {
        if (TLIBCSzListAppend(list, token) < 0) {
            return -1;
        }
        ++tokens;
    }
    return tokens;
}
