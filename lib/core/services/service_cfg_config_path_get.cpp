/*
 * Builds the path of a service's configuration file by putting the service name into the format
 * string of one of three kinds. Null pointers, a size below 1, an unknown kind and a name with a
 * slash are refused with -1.
 */
#include <cstdio>
#include <cstring>

#include "core/services/service_cfg_internal.h"

namespace {

const char *PathFormat(int kind) {
    switch (kind) {
        case TLIB_SERVICE_CFG_BASE:
            return TLIB_SERVICE_CFG_BASE_PATH;
        case TLIB_SERVICE_CFG_OVERRIDE:
            return TLIB_SERVICE_CFG_OVERRIDE_PATH;
        case TLIB_SERVICE_CFG_RUNTIME:
            return TLIB_SERVICE_CFG_RUNTIME_PATH;
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int TLIBCServiceCfgConfigPathGet(int kind, const char *service, char *buffer, int size) {
    if (service == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szServ");
        return -1;
    }
    if (buffer == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (size <= 0) {
        KELO_SERVICE_INVALID_ARGUMENT("0 < cbPath");
        return -1;
    }
    const char *format = PathFormat(kind);
    // A name with a slash would lead out of the kind's directory, and the files are written
    // by root.
    if (format == nullptr || std::strchr(service, '/') != nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A path that does not fit is cut and 0 is still returned; KindPath therefore passes PATH_MAX
    // + 1 bytes and refuses a result of PATH_MAX characters or more.
    snprintf(buffer, static_cast<size_t>(size), format, service);
    return 0;
}
