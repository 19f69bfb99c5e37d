/*
 * Compares one key's value with an expected word, reading it through TLIBCFileGetKeyValue.
 */
#include <syslog.h>

#include "core/errors/err_state.h"
#include "core/text/ascii_internal.h"

namespace {

constexpr int kValueSize = 512;

}  // namespace

extern "C" int TLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                                      int defaultResult) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[kValueSize] = {};
    int result = TLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    // An unreadable file and a value of 512 bytes or more both end here, and give 0 whatever the
    // default is.
    if (result == -1) {
        syslog(LOG_DEBUG, "%s:%d TLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE_NAME__,
               __LINE__, key, TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return 0;
    }
    // The key is absent or has no value: only here does the caller's default decide.
    if (result == 0) {
        return defaultResult;
    }
    // Flag values are plain words such as "yes".
    return kelo::EqualsIgnoringAsciiCase(value, expected) ? 1 : 0;
}
