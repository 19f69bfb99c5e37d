/*
 * Writes a JSON object to a file by way of a temporary file, so the target name gets the new text
 * only after all of it has been written. The target's directory is made first, then the temporary
 * file is created and filled through its descriptor, and Commit sets its mode and renames it into
 * place. The order matters: a failure before the rename leaves the target's old content as it was.
 */
#include <sys/stat.h>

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
    // For "/a/b/c.json" the last slash is at index 4, so the directory is "/a/b"; a path ending in
    // a slash, such as "/a/b/", gives "/a/b" too.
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
    // A directory that already exists is no failure, so EEXIST passes and the write goes on.
    if (KELOFSMkdirP(directory.c_str(), nullptr, 1, kRootUid, kRootGid, kDirMode) != 0 &&
        errno != EEXIST) {
        syslog(LOG_ERR, "%s:%d KELOFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", __FILE_NAME__,
               __LINE__, directory.c_str(), TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        // Unlike the other failures, this one sets no error state of its own: the one just logged
        // stays for the caller.
        return -1;
    }

    kelo::TempSibling temp;
    if (!temp.Create(path)) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (json_object_to_fd(temp.Fd(), object, JSON_C_TO_STRING_PRETTY) != 0) {
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is set before the rename, so the file never shows up unreadable to the
    // services that read it.
    switch (temp.Commit({.mode = kFileMode})) {
        case kelo::TempSibling::Step::kDone:
            break;
        case kelo::TempSibling::Step::kRename:
            KELO_ERR_SET(ERR_RENAME_FAILED);
            return -1;
        case kelo::TempSibling::Step::kMode:
            syslog(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", __FILE_NAME__, __LINE__, path);
            KELO_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        default:
            KELO_ERR_SET(ERR_WRITE_FAILED);
            return -1;
    }
    return 0;
}
