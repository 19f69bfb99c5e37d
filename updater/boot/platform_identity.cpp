/*
 * Answers two questions about the machine: which device holds the system, chosen by RAID support,
 * and which hardware model it is.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/updater.h"

int DiskSysDevicePathGet(char *out, std::size_t len) {
    if (out == nullptr || len == 0) {
        UPDT_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    UPDTCopyCut(out, len, TLIBCConfSupportRaid() ? "/dev/md0" : "/dev/sda1");
    return 0;
}

int KELOHWVersionGet(char *buf, std::size_t len) {
    if (buf == nullptr || len == 0) {
        return -1;
    }
    kelo::UniqueFile fp(fopen(kHwVersionPath, "re"));
    if (!fp) {
        return -1;
    }
    memset(buf, 0, len);
    if (TLIBCProcFgets(buf, static_cast<int>(len), fp.get()) == nullptr) {
        return -1;
    }
    // Text from "-j" on is dropped, so "VR210+-j" gives "VR210+". Without that mark a line end
    // stays in buf, and UPDTGrubUpgrade cuts it.
    if (char *cut = strstr(buf, "-j")) {
        *cut = '\0';
    }
    return 0;
}
