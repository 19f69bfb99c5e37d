// Internal to the core library: the one line grammar of the key-value configuration files
// and the rewrite-through-a-temporary-file discipline that their writers share.
//
// Helpers here never set the error state themselves: they return the code and the public
// operation sets it, so the state names the operation's own source file.
#ifndef KELO_CORE_KEY_VALUE_FILE_H
#define KELO_CORE_KEY_VALUE_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/owners.h"

namespace kelo::kv {

inline constexpr char kLineBreak = '\n';
inline constexpr char kCarriageReturn = '\r';
inline constexpr char kKeySeparator = '=';
inline constexpr char kQuote = '"';
// Owner, group, permissions, set-user-ID, set-group-ID and sticky bits survive a rewrite.
inline constexpr mode_t kKeptModeBits = 07777;

// Space, tab, line feed and carriage return: nothing else counts as blank in these files.
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only column 0 counts: an indented "#" starts a key, not a comment.
inline bool IsCommentLine(const char *line) {
    return line[0] == '#' || line[0] == ';';
}

// The text without surrounding blanks and without one enclosing pair of double quotes: the
// same rule as TLIBCStrTrimSpace, computed without copying so that matching a key never
// depends on an allocation (a key missed for lack of memory would make the writer append a
// duplicate that readers never see).
inline std::string_view TrimmedView(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) {
        ++first;
    }
    if (first == text.size()) {
        return {};
    }
    std::size_t last = text.size() - 1;
    while (IsBlank(text[last])) {
        --last;
    }
    if (last > first && text[first] == kQuote && text[last] == kQuote) {
        ++first;
        --last;
    }
    return text.substr(first, last + 1 - first);
}

// The key token of a line: the first non-empty piece between "=" characters (leading "="
// characters are skipped), untrimmed, and the text after the "=" that ends it.
struct KeyToken {
    std::string_view raw;
    const char *rest = nullptr;  // null when no "=" follows the key piece
};

// The line is taken as a C string (up to its first zero byte). False when the line has no
// non-empty piece at all (empty, or nothing but "=").
[[nodiscard]] inline bool FindKeyToken(const char *line, KeyToken *token) {
    std::size_t start = std::strspn(line, "=");
    if (line[start] == '\0') {
        return false;
    }
    std::size_t length = std::strcspn(line + start, "=");
    token->raw = std::string_view(line + start, length);
    token->rest = line[start + length] == kKeySeparator ? line + start + length + 1 : nullptr;
    return true;
}

// True when the line is not a comment and its trimmed key equals key byte for byte.
[[nodiscard]] inline bool MatchKeyLine(const char *line, const char *key, KeyToken *token) {
    if (IsCommentLine(line) || !FindKeyToken(line, token)) {
        return false;
    }
    return TrimmedView(token->raw) == std::string_view(key);
}

// Reads a stream line by line with a growing buffer: no limit on the line length.
class LineReader {
  public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(data_); }

    // 1 when a line (with its "\n", if any) is in Data(), 0 at the end of the file, -1 on a
    // read error. getline reports a failed allocation like the end of the file without
    // marking the stream, so anything short of a true end of file is an error here: a
    // writer must never take a half-read file for the whole of it.
    [[nodiscard]] int Next() {
        ssize_t n = getline(&data_, &capacity_, fp_);
        if (n >= 0) {
            length_ = static_cast<std::size_t>(n);
            return 1;
        }
        length_ = 0;
        return std::feof(fp_) && !std::ferror(fp_) ? 0 : -1;
    }
    char *Data() { return data_; }
    std::size_t Length() const { return length_; }
    bool EndsWithLineBreak() const { return length_ > 0 && data_[length_ - 1] == kLineBreak; }

  private:
    FILE *fp_;
    char *data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

[[nodiscard]] inline bool WriteBytes(FILE *fp, const char *data, std::size_t length) {
    return length == 0 || std::fwrite(data, 1, length, fp) == length;
}

// A rewrite keeps the replaced file's owner, group and mode bits.
inline TempSibling::Attributes KeptAttributes(const struct stat &original) {
    return {.owner = std::pair(original.st_uid, original.st_gid),
            .mode = original.st_mode & kKeptModeBits};
}

// 0, or the code of the step a commit stopped at: the rename has its own, everything before
// it is a failed write.
inline int CommitCode(TempSibling::Step step) {
    switch (step) {
        case TempSibling::Step::kDone:
            return 0;
        case TempSibling::Step::kRename:
            return ERR_RENAME_FAILED;
        default:
            return ERR_WRITE_FAILED;
    }
}

// The rewrite both writers share: the file open as in (at path) is copied line by line
// through onLine(reader, out), which returns false when a write failed; then atEnd(out)
// returns 0 to have the copy replace the file, or a code that abandons it. A directory is
// refused. A file read only in part is never taken for the whole: a read error gives
// readFailedCode. 0 when the file was replaced; otherwise the code for the operation to
// store, and the file is as it was.
template <typename OnLine, typename AtEnd>
[[nodiscard]] int RewriteLines(const char *path, FILE *in, int readFailedCode, OnLine onLine,
                               AtEnd atEnd) {
    struct stat original {};
    if (fstat(fileno(in), &original) != 0) {
        return ERR_STAT_FAILED;
    }
    if (S_ISDIR(original.st_mode)) {
        return ERR_OPEN_FAILED;
    }
    TempSibling temp;
    if (!temp.Create(path)) {
        return ERR_OPEN_FAILED;
    }
    FILE *out = temp.Stream();
    LineReader reader(in);
    int status;
    while ((status = reader.Next()) > 0) {
        if (!onLine(reader, out)) {
            return ERR_WRITE_FAILED;
        }
    }
    if (status < 0) {
        return readFailedCode;
    }
    if (int code = atEnd(out); code != 0) {
        return code;
    }
    return CommitCode(temp.Commit(KeptAttributes(original)));
}

}  // namespace kelo::kv

#endif
