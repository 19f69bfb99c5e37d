#include <climits>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

extern "C" int TLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size,
                                    int flags) {
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0)) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const bool lastWins = (flags & TLIB_KV_GET_LAST) != 0;
    kelo::kv::LineReader reader(fp.get());
    int needed = 0;  // value length + 1 of the occurrence taken; 0 while none is
    int status;
    while ((status = reader.Next()) > 0) {
        char *line = reader.Data();
        kelo::kv::KeyToken token;
        if (!kelo::kv::MatchKeyLine(line, key, &token)) {
            continue;
        }
        // The value runs from behind the key's "=" to the line break, and is trimmed in
        // place there.
        char *value = token.rest != nullptr ? line + (token.rest - line) : nullptr;
        std::size_t restLength = value != nullptr ? std::strlen(value) : 0;
        // The line end, CR LF as well as LF: "key=\r\n" is "key=" with another line end. A
        // last line cut after its CR reads the same, so that the line break a writer adds
        // there changes nothing.
        if (restLength > 0 && value[restLength - 1] == kelo::kv::kLineBreak) {
            value[--restLength] = '\0';
        }
        if (restLength > 0 && value[restLength - 1] == kelo::kv::kCarriageReturn) {
            value[--restLength] = '\0';
        }
        if (restLength == 0) {
            // "key" or "key=": present without a value. When later occurrences count, such a
            // line neither replaces nor hides the one taken, so the result always describes
            // the buffer's content.
            if (!lastWins) {
                break;
            }
            continue;
        }
        std::size_t length = static_cast<std::size_t>(TLIBCStrTrimSpace(value, nullptr));
        needed =
            length < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(length) + 1 : INT_MAX;
        if (buffer != nullptr && needed <= size) {
            std::memcpy(buffer, value, static_cast<std::size_t>(needed));
        }
        if (!lastWins) {
            break;
        }
    }
    if (status < 0) {
        // A key behind an unreadable part of the file is not known to be absent.
        KELO_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    if (buffer != nullptr && needed > size) {
        KELO_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (needed == 0) {
        KELO_ERR_SET(ERR_KEY_NOT_FOUND);
        return 0;
    }
    return needed;
}
