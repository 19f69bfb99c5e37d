/*
 * Reduces a path on a volume to the root of that volume and sets the volume's type. Patterns are
 * tried from top to bottom and the first match wins, so their order matters. The root is mostly
 * rebuilt from the parsed numbers rather than cut out of the path: "/volume01/share" gives
 * "/volume1".
 */
#include <cstdio>
#include <cstring>

#include "core/errors/err_state.h"

namespace {

constexpr char kUsbSharePrefix[] = "usbshare";
constexpr char kSataShare[] = "satashare";
constexpr char kSataSharePath[] = "/volumeSATA/satashare";

enum class ShareVolume { Usb, Sata };

// Scans "/volumeUSB%d/<share>" or "/volumeSATA%d/<share>", the share being the text up to the
// next "/": true with the number and the share's place in path. The share is located rather
// than copied, so a name of any length is safe.
bool ScanShare(const char *path, ShareVolume volume, int *number, const char **share,
               int *shareLength) {
    // A scan that stops early leaves these at -1, because %n stores nothing then and is not part
    // of the conversion count.
    int start = -1;
    int end = -1;
    int converted = volume == ShareVolume::Usb
                        ? std::sscanf(path, "/volumeUSB%d/%n%*[^/]%n", number, &start, &end)
                        : std::sscanf(path, "/volumeSATA%d/%n%*[^/]%n", number, &start, &end);
    // "/volumeUSB1/usbshare/x" gives start 12 and end 20, a share of 8 characters. "/volumeUSB1/"
    // sets start but leaves end at -1, so an empty share is refused.
    if (converted < 1 || start < 0 || end <= start) {
        return false;
    }
    *share = path + start;
    *shareLength = end - start;
    return true;
}

}  // namespace

extern "C" int TLIBCVolumeRootPathParse(const char *path, TLIBVolumeRoot *root) {
    if (path == nullptr || root == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The patterns count conversions as sscanf does: a literal tail that does not match after
    // the conversions still counts, so "/volume1" has the root "/volume1".
    char *out = root->path;
    const std::size_t size = sizeof root->path;
    int n = 0;
    int a = 0;
    int b = 0;
    const char *share = nullptr;
    int shareLength = 0;
    if (std::sscanf(path, "/volume%d.snap_%d/%*s", &n, &a) >= 2) {
        // Tried before the plain pattern, which would also accept "/volume1.snap_3" and lose the
        // snapshot part.
        std::snprintf(out, size, "/volume%d.snap_%d", n, a);
        root->type = TLIB_VOL_TYPE_INTERNAL;
    } else if (std::sscanf(path, "/volume%d/%*s", &n) >= 1) {
        // Needs a number right after "/volume": "/volumeUSB1" converts nothing and falls through
        // to the patterns below.
        std::snprintf(out, size, "/volume%d", n);
        root->type = TLIB_VOL_TYPE_INTERNAL;
    } else if (std::sscanf(path, "/volumeGluster%d/%*s", &n) >= 1) {
        std::snprintf(out, size, "/volumeGluster%d", n);
        root->type = TLIB_VOL_TYPE_GLUSTER;
    } else if (std::sscanf(path, "/volumeX%d/%*s", &n) >= 1) {
        std::snprintf(out, size, "/volumeX%d", n);
        root->type = TLIB_VOL_TYPE_X;
    } else if (std::sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) >= 3) {
        std::snprintf(out, size, "/volumeUSB%d/usbshare%d-%d", n, a, b);
        root->type = TLIB_VOL_TYPE_USB;
    } else if (ScanShare(path, ShareVolume::Usb, &n, &share, &shareLength) &&
               std::strncmp(share, kUsbSharePrefix, std::strlen(kUsbSharePrefix)) == 0) {
        // Keeps the whole share name when it lacks the two numbers, as in "/volumeUSB1/usbshare".
        // A root too long for the field is cut by snprintf.
        std::snprintf(out, size, "/volumeUSB%d/%.*s", n, shareLength, share);
        root->type = TLIB_VOL_TYPE_USB;
    } else if (std::sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) >= 3) {
        std::snprintf(out, size, "/volumeSATA%d/satashare%d-%d", n, a, b);
        root->type = TLIB_VOL_TYPE_SATA;
    } else if (ScanShare(path, ShareVolume::Sata, &n, &share, &shareLength) &&
               static_cast<std::size_t>(shareLength) == std::strlen(kSataShare) &&
               std::strncmp(share, kSataShare, std::strlen(kSataShare)) == 0) {
        // Unlike the USB case, the share must be exactly "satashare"; the length test turns down
        // longer names such as "satashare1".
        std::snprintf(out, size, "/volumeSATA%d/satashare", n);
        root->type = TLIB_VOL_TYPE_SATA;
    } else if (std::sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) >= 2) {
        // This form has no number after "/volumeSATA".
        std::snprintf(out, size, "/volumeSATA/satashare%d-%d", a, b);
        root->type = TLIB_VOL_TYPE_SATA;
    } else if (std::strncmp(path, kSataSharePath, std::strlen(kSataSharePath)) == 0) {
        std::snprintf(out, size, "%s", kSataSharePath);
        root->type = TLIB_VOL_TYPE_SATA;
    } else {
        // Nothing has been written to root at this point, and no error state is set, unlike for
        // null arguments.
        return -1;
    }
    return 0;
}
