#include <cstring>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

namespace {

// A header with its line break must fit this buffer with room for the terminating zero.
constexpr std::size_t kHeaderSize = 1024;

// "[" in column 0 and "]" as the last character that is not blank.
bool IsSectionHeader(const char *line, std::size_t length) {
    if (line[0] != '[') {
        return false;
    }
    while (length > 0 && kelo::kv::IsBlank(line[length - 1])) {
        --length;
    }
    return length > 0 && line[length - 1] == ']';
}

}  // namespace

extern "C" int TLIBCFileEnumSection(const char *path, TLIBSzList **list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    kelo::kv::LineReader reader(fp.get());
    int status;
    while ((status = reader.Next()) > 0) {
        const char *line = reader.Data();
        std::size_t length = std::strlen(line);
        if (!IsSectionHeader(line, length)) {
            continue;
        }
        if (length >= kHeaderSize) {
            return -1;
        }
        char header[kHeaderSize] = {};
        std::memcpy(header, line, length);
        TLIBCStrTrimSpace(header, nullptr);
        // The name runs from the first "[" to the last "]": "[a]b]" names "a]b".
        *std::strrchr(header, ']') = '\0';
        if (TLIBCSzListAppend(list, header + 1) < 0) {
            return -1;
        }
    }
    // A scan cut short by a read error would report too few sections.
    if (status < 0) {
        KELO_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    return (*list)->count;
}
