/*
 * Writes a JSON object to the file that the service and kind map to; without a path, nothing is
 * written.
 */
#include "core/services/service_cfg_internal.h"

extern "C" int TLIBCServiceCfgRootObjectSet(const char *service, json_object *object, int kind) {
    if (service == nullptr || object == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[kelo::svc::kPathBufferSize];
    if (!KELO_SERVICE_KIND_PATH(kind, service, path)) {
        return -1;
    }
    return TLIBCServiceCfgJsonFileWrite(path, object);
}
