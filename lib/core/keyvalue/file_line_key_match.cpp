#include <cstring>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

extern "C" int TLIBCFileLineKeyMatch(char *line, const char *key) {
    if (line == nullptr || key == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    kelo::kv::KeyToken token;
    if (kelo::kv::IsCommentLine(line) || !kelo::kv::FindKeyToken(line, &token)) {
        return 0;
    }
    // Callers rely on the split: afterwards the key piece stands as a string of its own.
    char *keyStart = line + (token.raw.data() - line);
    std::memset(line, '\0', static_cast<std::size_t>(keyStart - line));
    if (token.rest != nullptr) {
        keyStart[token.raw.size()] = '\0';
    }
    return kelo::kv::TrimmedView(token.raw) == key ? 1 : 0;
}
