#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/owners.h"
#include "core/services/service_cfg_internal.h"

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr uid_t kRootUid = 0;
constexpr gid_t kRootGid = 0;

// The directory part of path: "." for a bare name, "/" for a name right under the root; false
// for an empty path.
bool DirectoryOf(const std::string &path, std::string *directory) {
    if (path.empty()) {
        return false;
    }
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *directory = ".";
    } else if (slash == 0) {
        *directory = "/";
    } else {
        *directory = path.substr(0, slash);
    }
    return true;
}

}  // namespace

extern "C" int TLIBCServiceCfgJsonFileWrite(const char *path, json_object *object) {
    if (path == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (object == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("NULL != pObj");
        return -1;
    }
    std::string directory;
    if (!DirectoryOf(path, &directory)) {
        syslog(LOG_ERR, "%s:%d faild to get dir path [%s]", __FILE_NAME__, __LINE__, path);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (KELOFSMkdirP(directory.c_str(), nullptr, 1, kRootUid, kRootGid, kDirMode) != 0 &&
        errno != EEXIST) {
        syslog(LOG_ERR, "%s:%d KELOFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", __FILE_NAME__,
               __LINE__, directory.c_str(), TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }

    // Readers see the old file or the new one, never a part of it.
    std::string temp = std::string(path) + ".XXXXXX";
    kelo::UniqueFd fd(mkstemp(temp.data()));
    if (!fd) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    kelo::ScopedUnlink removeOnFailure(temp.c_str());
    if (json_object_to_fd(fd.get(), object, JSON_C_TO_STRING_PRETTY) != 0 || fsync(fd.get()) != 0) {
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is set before the rename, so the file never shows up unreadable to the
    // services that read it.
    if (fchmod(fd.get(), kFileMode) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", __FILE_NAME__, __LINE__, path);
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (fd.close() != 0) {
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(temp.c_str(), path) != 0) {
        KELO_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    removeOnFailure.release();
    return 0;
}
