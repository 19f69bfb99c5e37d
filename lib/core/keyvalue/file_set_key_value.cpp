#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

namespace {

constexpr int kMaxLineFormatStrings = 2;  // key, then value
constexpr mode_t kNewFileMode = 0666;     // narrowed by the process's file-creation mask

// At most two "%s" and no other conversion but "%%": the format is expanded here rather than
// handed to printf, and anything else would have printf read arguments that are not there.
bool IsValidLineFormat(const char *format) {
    int strings = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%' || (*p == 's' && ++strings <= kMaxLineFormatStrings)) {
            continue;
        }
        return false;
    }
    return true;
}

// Writes the line format with its "%s" replaced by key and then value, exactly as printf
// would; key and value are written verbatim.
[[nodiscard]] bool WriteFormattedLine(FILE *fp, const char *format, std::string_view key,
                                      std::string_view value) {
    const std::string_view args[kMaxLineFormatStrings] = {key, value};
    int next = 0;
    const char *literal = format;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        if (!kelo::kv::WriteBytes(fp, literal, static_cast<std::size_t>(p - literal))) {
            return false;
        }
        ++p;
        std::string_view piece = *p == '%' ? std::string_view("%") : args[next++];
        if (!kelo::kv::WriteBytes(fp, piece.data(), piece.size())) {
            return false;
        }
        literal = p + 1;
    }
    return kelo::kv::WriteBytes(fp, literal, std::strlen(literal));
}

// The file does not exist: create it holding the one line. 1 on success, -1 on failure,
// 0 when the file appeared in the meantime (the caller then rewrites it). The creation is
// exclusive, so neither a file created meanwhile nor the target of a dangling symbolic link
// is written through; a failure removes the new file, since a cut line would read as a
// different value.
int CreateWithLine(const char *path, const char *key, const char *value, const char *format) {
    kelo::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
    if (!fd) {
        if (errno == EEXIST) {
            return 0;
        }
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    kelo::ScopedUnlink removeOnFailure(path);
    kelo::UniqueFile fp(fdopen(fd.get(), "w"));
    if (!fp) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    if (!WriteFormattedLine(fp.get(), format, key, value) || fflush(fp.get()) != 0 ||
        fsync(fileno(fp.get())) != 0 || fp.close() != 0) {
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    removeOnFailure.release();
    return 1;
}

}  // namespace

extern "C" int TLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                                    const char *lineFormat) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *format = lineFormat != nullptr ? lineFormat : TLIB_KV_LINE_PLAIN;
    if (!IsValidLineFormat(format)) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }

    // Only a file that is really absent is created; one that exists but cannot be read must
    // not be truncated to the single new line.
    kelo::UniqueFile in(fopen(path, "re"));
    if (!in && errno == ENOENT) {
        int created = CreateWithLine(path, key, value, format);
        if (created != 0) {
            return created;
        }
        in.reset(fopen(path, "re"));
    }
    if (!in) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    bool replaced = false;
    bool sawLine = false;
    bool lastEndsWithBreak = true;
    auto setInLine = [&](kelo::kv::LineReader &reader, FILE *out) {
        sawLine = true;
        lastEndsWithBreak = reader.EndsWithLineBreak();
        kelo::kv::KeyToken token;
        if (!kelo::kv::MatchKeyLine(reader.Data(), key, &token)) {
            return kelo::kv::WriteBytes(out, reader.Data(), reader.Length());
        }
        if (replaced) {
            return true;  // later duplicates would only hide behind the first
        }
        replaced = true;
        // The line keeps its own spelling of the key, blanks and quotes included. A line that
        // is nothing but the key has no "=" to end it; its text then holds the line break, so
        // the caller's key is written instead.
        std::string_view ownKey = token.rest != nullptr ? token.raw : std::string_view(key);
        return WriteFormattedLine(out, format, ownKey, value);
    };
    auto appendUnlessReplaced = [&](FILE *out) {
        if (replaced) {
            return 0;
        }
        // The new line must start on a line of its own.
        bool breakNeeded = sawLine && !lastEndsWithBreak;
        if ((breakNeeded && !kelo::kv::WriteBytes(out, "\n", 1)) ||
            !WriteFormattedLine(out, format, key, value)) {
            return ERR_WRITE_FAILED;
        }
        return 0;
    };
    // Everything goes to a temporary file that replaces the original only when complete: a
    // failure at any step leaves the original as it was.
    if (int code = kelo::kv::RewriteLines(path, in.get(), ERR_WRITE_FAILED, setInLine,
                                          appendUnlessReplaced);
        code != 0) {
        KELO_ERR_SET(code);
        return -1;
    }
    return 1;
}
