#include <sys/stat.h>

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
    struct stat original {};
    if (fstat(fileno(in.get()), &original) != 0) {
        KELO_ERR_SET(ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(original.st_mode)) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    kelo::kv::TempSibling temp;
    if (int code = temp.Create(path); code != 0) {
        KELO_ERR_SET(code);
        return -1;
    }
    FILE *out = temp.Stream();
    const std::size_t oldLength = std::strlen(oldText);
    const std::size_t newLength = std::strlen(newText);
    kelo::kv::LineReader reader(in.get());
    int count = 0;
    int status;
    while ((status = reader.Next()) > 0) {
        // The whole line is searched, zero bytes included, and copied with them.
        const char *cursor = reader.Data();
        const char *end = cursor + reader.Length();
        while (const void *found =
                   memmem(cursor, static_cast<std::size_t>(end - cursor), oldText, oldLength)) {
            const char *hit = static_cast<const char *>(found);
            if (!kelo::kv::WriteBytes(out, cursor, static_cast<std::size_t>(hit - cursor)) ||
                !kelo::kv::WriteBytes(out, newText, newLength)) {
                KELO_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            ++count;
            cursor = hit + oldLength;  // the inserted text is never searched again
        }
        if (!kelo::kv::WriteBytes(out, cursor, static_cast<std::size_t>(end - cursor))) {
            KELO_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    // A file read only in part is no proof that the text is absent from it.
    if (status < 0) {
        KELO_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    if (count == 0) {
        KELO_ERR_SET(ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (int code = temp.Finish(original); code != 0) {
        KELO_ERR_SET(code);
        return -1;
    }
    if (int code = temp.Commit(path); code != 0) {
        KELO_ERR_SET(code);
        return -1;
    }
    return count;
}
