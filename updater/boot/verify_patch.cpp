/*
 * Checks directories against their checksum lists and turns any mismatch into -1 with a log line.
 */
#include <syslog.h>

#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"

namespace {
constexpr int kVerifyBootLoader = 0x1;
constexpr const char kBootLoaderDir[] = "/tmp/bootmnt/EFI/boot/";
}  // namespace

int KELOBootVerifyPatch(const char *dir) {
    if (CksumCheckDir(dir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int KELOFactoryVerifyPatch(int flags) {
    if (flags == 0) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", __func__, __LINE__);
        return -1;
    }
    // Flags of 1 check the loader directory alone, 2 the mount point's root alone, and 3 both,
    // loader first. The partition must already be mounted.
    if ((flags & kVerifyBootLoader) != 0 && CksumCheckDir(kBootLoaderDir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
        return -1;
    }
    if (flags > kVerifyBootLoader && CksumCheckDir(kBootMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
        return -1;
    }
    return 0;
}
