#include <cstring>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

extern "C" int TLIBCFileReplaceSubStr(const char *path, const char *oldText, const char *newText) {
    if (path == nullptr || oldText == nullptr || newText == nullptr || *oldText == '\0') {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile in(fopen(path, "re"));
    if (!in) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const std::size_t oldLength = std::strlen(oldText);
    const std::size_t newLength = std::strlen(newText);
    int count = 0;
    auto replaceInLine = [&](kelo::kv::LineReader &reader, FILE *out) {
        // The whole line is searched, zero bytes included, and copied with them.
        const char *cursor = reader.Data();
        const char *end = cursor + reader.Length();
        while (const void *found =
                   memmem(cursor, static_cast<std::size_t>(end - cursor), oldText, oldLength)) {
            const char *hit = static_cast<const char *>(found);
            if (!kelo::kv::WriteBytes(out, cursor, static_cast<std::size_t>(hit - cursor)) ||
                !kelo::kv::WriteBytes(out, newText, newLength)) {
                return false;
            }
            ++count;
            cursor = hit + oldLength;  // the inserted text is never searched again
        }
        return kelo::kv::WriteBytes(out, cursor, static_cast<std::size_t>(end - cursor));
    };
    // A file read only in part is no proof that the text is absent from it; a text that is
    // absent leaves the file untouched.
    auto keepUnlessReplaced = [&](FILE *) { return count == 0 ? ERR_KEY_NOT_FOUND : 0; };
    int code =
        kelo::kv::RewriteLines(path, in.get(), ERR_READ_FAILED, replaceInLine, keepUnlessReplaced);
    if (code == ERR_KEY_NOT_FOUND) {
        KELO_ERR_SET(code);
        return 0;
    }
    if (code != 0) {
        KELO_ERR_SET(code);
        return -1;
    }
    return count;
}
