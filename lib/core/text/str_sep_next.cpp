#include <cstring>

#include "core/core.h"

extern "C" char *TLIBCStrSepNext(char **cursor, const char *delimiters) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    // One separating step per piece; runs of delimiters yield empty pieces, which are skipped.
    while (*cursor != nullptr) {
        char *piece = *cursor;
        size_t length = std::strcspn(piece, delimiters);
        if (piece[length] != '\0') {
            piece[length] = '\0';
            *cursor = piece + length + 1;
        } else {
            *cursor = nullptr;
        }
        if (length > 0) {
            return piece;
        }
    }
    return nullptr;
}
