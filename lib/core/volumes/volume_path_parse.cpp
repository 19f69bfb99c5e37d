#include <syslog.h>

#include <climits>
#include <cstring>

#include "core/errors/err_state.h"

namespace {

struct VolumePrefix {
    const char *text;
    int type;
};

// Longer prefixes first: every other prefix begins with "/volume".
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", TLIB_VOL_TYPE_X},       {"/volumeUSB", TLIB_VOL_TYPE_USB},
    {"/volumeSATA", TLIB_VOL_TYPE_SATA}, {"/volumeGluster", TLIB_VOL_TYPE_GLUSTER},
    {"/volume", TLIB_VOL_TYPE_INTERNAL},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the decimal digits at the start of text (0 when there are none); false when it
// does not fit an int, which no volume number does.
bool LeadingNumber(const char *text, int *number) {
    long long value = 0;
    for (; IsDigit(*text); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    *number = static_cast<int>(value);
    return true;
}

}  // namespace

extern "C" int TLIBCVolumePathParse(const char *path, TLIBVolumePath *result) {
    if (path == nullptr || result == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const VolumePrefix *prefix = nullptr;
    for (const VolumePrefix &candidate : kPrefixes) {
        if (std::strncmp(path, candidate.text, std::strlen(candidate.text)) == 0) {
            prefix = &candidate;
            break;
        }
    }
    const char *rest = prefix != nullptr ? path + std::strlen(prefix->text) : nullptr;
    bool supported = prefix != nullptr;
    if (supported && (prefix->type == TLIB_VOL_TYPE_INTERNAL || prefix->type == TLIB_VOL_TYPE_X)) {
        // "/volume1" and "/volume1/share", but not "/volumeabc" or "/volume1.snap_3".
        const char *end = rest;
        while (IsDigit(*end)) {
            ++end;
        }
        supported = *end == '\0' || *end == '/';
    }
    int number = 0;
    if (!supported || !LeadingNumber(rest, &number)) {
        syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", __FILE_NAME__, __LINE__, path);
        return 0;
    }
    result->number = number;
    result->type = prefix->type;
    return 1;
}
