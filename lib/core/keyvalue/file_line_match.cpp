/*
 * Tests whether a line that is not a comment contains a pattern, or starts or ends with it,
 * depending on the flags. To ignore case, both texts are upper-cased into temporary copies and
 * then compared by the same byte-wise test.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using CharBuffer = std::unique_ptr<char, FreeDeleter>;

// The Unicode upper-cased copy of text; null on failure (error state set by the conversion,
// or ERR_OUT_OF_MEMORY here).
CharBuffer UpperCopy(const char *text) {
    // The first call only measures, as upper-casing can change the number of bytes; the second
    // must report the same length or the copy is dropped.
    int length = TLIBCUnicodeUTF8StrUpper(text, nullptr, 0);
    if (length < 0) {
        return nullptr;
    }
    CharBuffer copy(static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1)));
    if (!copy) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (TLIBCUnicodeUTF8StrUpper(text, copy.get(), length + 1) != length) {
        return nullptr;
    }
    return copy;
}

// The prefix flag wins if both are set. An empty pattern matches in all three modes.
bool Matches(const char *line, const char *pattern, int flags) {
    const std::size_t patternLength = std::strlen(pattern);
    if ((flags & TLIB_KV_MATCH_PREFIX) != 0) {
        return std::strncmp(line, pattern, patternLength) == 0;
    }
    if ((flags & TLIB_KV_MATCH_SUFFIX) != 0) {
        // The pattern must stand right before the line's last line break, or at its end.
        const char *lineBreak = std::strrchr(line, '\n');
        // For "a=yes\n" and "yes" the end is 5, so the comparison starts at offset 2.
        std::size_t end =
            lineBreak != nullptr ? static_cast<std::size_t>(lineBreak - line) : std::strlen(line);
        // The length test comes first, or a long pattern would make the comparison start before
        // the line.
        return end >= patternLength &&
               std::memcmp(line + end - patternLength, pattern, patternLength) == 0;
    }
    return std::strstr(line, pattern) != nullptr;
}

}  // namespace

extern "C" int TLIBCFileLineMatch(const char *line, const char *pattern, int flags) {
    if (line == nullptr || pattern == nullptr || flags < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (kelo::kv::IsCommentLine(line)) {
        return 0;
    }
    if ((flags & TLIB_KV_MATCH_IGNORE_CASE) == 0) {
        return Matches(line, pattern, flags) ? 1 : 0;
    }
    CharBuffer upperLine = UpperCopy(line);
    // A failed conversion gives 0 just like a mismatch; only the error state can tell them apart.
    if (!upperLine) {
        return 0;
    }
    CharBuffer upperPattern = UpperCopy(pattern);
    if (!upperPattern) {
        return 0;
    }
    return Matches(upperLine.get(), upperPattern.get(), flags) ? 1 : 0;
}
