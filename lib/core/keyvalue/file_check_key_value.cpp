#include <syslog.h>

#include "core/errors/err_state.h"

namespace {

constexpr int kValueSize = 512;

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only, whatever the process locale: flag values are plain words such as "yes".
bool EqualIgnoringAsciiCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiLower(*a) != AsciiLower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

}  // namespace

extern "C" int TLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                                      int defaultResult) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[kValueSize] = {};
    int result = TLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (result == -1) {
        syslog(LOG_DEBUG, "%s:%d TLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE_NAME__,
               __LINE__, key, TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return 0;
    }
    if (result == 0) {
        return defaultResult;
    }
    return EqualIgnoringAsciiCase(value, expected) ? 1 : 0;
}
