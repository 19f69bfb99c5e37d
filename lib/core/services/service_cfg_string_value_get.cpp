/*
 * Copies one top-level string of a service's configuration into the caller's buffer, cut to size -
 * 1 bytes. Returns 1 when copied, 0 when the key is absent and -1 on failure; the buffer changes
 * only with 1.
 */
#include <cstdio>

#include "core/services/service_cfg_internal.h"

extern "C" int TLIBCServiceCfgStringValueGet(const char *service, const char *key, char *buffer,
                                             int size) {
    if (service == nullptr || key == nullptr || buffer == nullptr || size <= 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::svc::JsonPtr root(TLIBCServiceCfgRootObjectGet(service));
    if (!root) {
        return -1;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), key, &value)) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return -1;
    }
    // The string belongs to root, so it is copied out before root is released on return.
    snprintf(buffer, static_cast<size_t>(size), "%s", json_object_get_string(value));
    return 1;
}
