/*
 * Lists the base configuration files that pass validation and moves those found invalid to an
 * error directory. The directory listing goes into a private list first; then each name with the
 * right suffix is made a full path and judged by ValidateFile. The verdict decides whether the
 * path joins the caller's list, the file is moved away, or it is left where it is.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/services/service_cfg_internal.h"

namespace {

constexpr int kWorkListCapacity = 1024;
constexpr int kPathSize = 255;
constexpr mode_t kErrorDirMode = 0755;
constexpr std::string_view kSuffix = ".cfg";

// Keeps an invalid file out of later enumerations and out of the services' way.
void MoveToErrorDir(const char *path, const char *name) {
    // A failure here does not stop the move, because mkdir also fails when the directory already
    // exists.
    if (mkdir(TLIB_SERVICE_CFG_ERROR_DIR, kErrorDirMode) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", __FILE_NAME__, __LINE__,
               TLIB_SERVICE_CFG_ERROR_DIR, errno);
    }
    std::string target = std::string(TLIB_SERVICE_CFG_ERROR_DIR) + "/" + name;
    // A file of the same name moved here earlier is replaced.
    if (rename(path, target.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", __FILE_NAME__,
               __LINE__, path, target.c_str(), errno);
    }
}

}  // namespace

extern "C" int TLIBCServiceCfgEnum(TLIBSzList **list) {
    if (list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::svc::ListOwner names(TLIBCSzListAlloc(kWorkListCapacity));
    if (!names) {
        return -1;
    }
    if (TLIBCFileEnumDir(TLIB_SERVICE_CFG_BASE_DIR, nullptr, names.Addr(), TLIB_FILE_ENUM_FILES) <
        0) {
        return -1;
    }
    for (int i = 0; i < names.get()->count; ++i) {
        const char *name = TLIBCSzListGet(names.get(), i);
        if (name == nullptr || !std::string_view(name).ends_with(kSuffix)) {
            continue;
        }
        char path[kPathSize];
        // snprintf returns the length it needed without the closing null: 254 characters fit, 255
        // would be cut.
        int length = snprintf(path, sizeof path, "%s/%s", TLIB_SERVICE_CFG_BASE_DIR, name);
        // A cut path would name another file, which could then be moved away in this one's
        // place.
        if (length < 0 || length >= kPathSize) {
            continue;
        }
        switch (kelo::svc::ValidateFile(path)) {
            case kelo::svc::Validity::kValid:
                if (TLIBCSzListAppend(list, path) < 0) {
                    // Paths appended before the failure stay in the caller's list.
                    return -1;
                }
                break;
            case kelo::svc::Validity::kInvalid:
                // A move that fails is logged but does not fail the enumeration.
                MoveToErrorDir(path, name);
                break;
            case kelo::svc::Validity::kUnreadable:
                break;  // unknown, not invalid: it stays for a later enumeration
        }
    }
    return 0;
}
