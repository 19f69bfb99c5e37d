#include <cstring>

#include "core/flags/flags_internal.h"

extern "C" int TLIBCGlusterConfGet(const char *key, char *buffer, int size) {
    if (key == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    // Without the management package installed the system has no GlusterFS role.
    if (TLIBCFileIsRegular(kelo::flags::kGlusterConf) != 1) {
        return 0;
    }
    if (buffer != nullptr && size > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
    }
    return TLIBCFileGetKeyValue(kelo::flags::kGlusterConf, key, buffer, size, 0);
}
