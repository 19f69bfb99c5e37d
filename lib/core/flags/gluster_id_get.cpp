#include "core/flags/flags_internal.h"

extern "C" int TLIBCGlusterIdGet(char *buffer, int size) {
    // Not joined (0), or no valid role: the system has no identity to give.
    int role = TLIBCGlusterJoinedRoleGet();
    if (role <= 0) {
        return role;
    }
    if (buffer == nullptr || size < kelo::flags::kGlusterIdSize) {
        syslog(LOG_ERR, "%s:%d Bad Parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    return TLIBCGlusterConfGet(kelo::flags::kGlusterIdKey, buffer, size);
}
