/*
 * Walks the kernel's mount table and appends to the caller's list each mount point that is not a
 * union mount and passes the optional filter. The caller allocates the list and passes its
 * address, since appending may move it.
 */
#include <syslog.h>

#include <cstring>

#include "core/volumes/volume_internal.h"

namespace {

bool BeginsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool Wanted(const mntent *mount, const TLIBFsPathFilter *filter) {
    if (filter == nullptr) {
        return true;
    }
    if (filter->prefix != nullptr && !BeginsWith(mount->mnt_dir, filter->prefix)) {
        return false;
    }
    // Mode 0 asks for no access check, so the prefix alone decides.
    if (filter->mode == 0) {
        return true;
    }
    // Looks at the start of the option string: "rw,relatime" passes when TLIB_FS_PATH_RW is set.
    return (BeginsWith(mount->mnt_opts, "ro") && (filter->mode & TLIB_FS_PATH_RO) != 0) ||
           (BeginsWith(mount->mnt_opts, "rw") && (filter->mode & TLIB_FS_PATH_RW) != 0);
}

}  // namespace

extern "C" int TLIBCFsPathEnum(const TLIBFsPathFilter *filter, TLIBSzList **list) {
    if (list == nullptr || *list == nullptr) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    kelo::MountTable table;
    if (!table.Open()) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    while (const mntent *mount = table.Next()) {
        if (std::strcmp(mount->mnt_type, kelo::kUnionMountType) == 0 || !Wanted(mount, filter)) {
            continue;
        }
        // A list missing a mount point would pass for a complete answer.
        if (TLIBCSzListAppend(list, mount->mnt_dir) < 0) {
            // Mount points appended before the failure stay in the caller's list.
            return -1;
        }
    }
    return 0;
}
