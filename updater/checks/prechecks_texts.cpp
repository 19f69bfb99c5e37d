// The user's texts of the precheck run and the verdict file it leaves for the upgrade service.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/checks/prechecks.h"
#include "updater/updater.h"

namespace prechecks {

namespace {

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// Appends piece to buffer at *used, cutting at size - 1 characters.
void AppendCut(char *buffer, std::size_t size, std::size_t *used, std::string_view piece) {
    std::size_t room = size - 1 - *used;
    std::size_t n = piece.size() < room ? piece.size() : room;
    memcpy(buffer + *used, piece.data(), n);
    *used += n;
}

}  // namespace

bool ExpandOneValue(const char *text, const char *value, char *buffer, std::size_t size) {
    // The strings file comes with the release, not with this program: its texts are checked
    // before they shape the output, never handed to printf.
    int strings = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == 's') {
            ++strings;
        } else if (*p != '%') {
            return false;
        }
    }
    if (strings != 1 || size == 0) {
        return false;
    }
    std::size_t used = 0;
    const char *literal = text;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        AppendCut(buffer, size, &used,
                  std::string_view(literal, static_cast<std::size_t>(p - literal)));
        ++p;
        AppendCut(buffer, size, &used, *p == 's' ? std::string_view(value) : std::string_view("%"));
        literal = p + 1;
    }
    AppendCut(buffer, size, &used, literal);
    buffer[used] = '\0';
    return true;
}

void Texts::Read(const char *key, char *buffer, std::size_t size) const {
    buffer[0] = '\0';
    // Measured first, so that a text longer than the caller's room is cut rather than lost.
    int needed = TLIBCFileGetKeyValue(path_, key, nullptr, 0, 0);
    std::unique_ptr<char, FreeDeleter> whole(
        needed > 0 ? static_cast<char *>(malloc(static_cast<std::size_t>(needed))) : nullptr);
    if (!whole || TLIBCFileGetKeyValue(path_, key, whole.get(), needed, 0) <= 0) {
        UPDT_LOG_ERR("Failed to find key [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    UPDTCopyCut(buffer, size, whole.get());
}

void Texts::Format(const char *key, const char *value, char *buffer, std::size_t size) const {
    buffer[0] = '\0';
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text) {
        UPDT_LOG_ERR("Failed to allocate memory for text [%s]", key);
        return;
    }
    Read(key, text.get(), size);
    if (text[0] == '\0' || ExpandOneValue(text.get(), value, buffer, size)) {
        return;
    }
    UPDT_LOG_ERR("Text [%s] is not a format of one %%s, used as it stands", key);
    UPDTCopyCut(buffer, size, text.get());
}

void FormatCut(char *buffer, std::size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, size, format, args);
    va_end(args);
}

void SetVerdictKey(const char *key, const char *value) {
    if (TLIBCFileSetKeyValue(kCustomizedReasonFile, key, value, nullptr) < 0) {
        UPDT_LOG_ERR("Failed to set key value [0x%04X %s:%d]", UPDT_ERR_STATE);
    }
}

void WriteBlocked(const char *reason) {
    SetVerdictKey(kKeyCanContinue, "no");
    SetVerdictKey(kKeyReason, reason);
}

}  // namespace prechecks
