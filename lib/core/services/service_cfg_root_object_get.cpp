#include "core/services/service_cfg_internal.h"

namespace {

// Copies the top-level members of source over those of target; a member of the same name
// is replaced as a whole. False when the library runs out of memory.
[[nodiscard]] bool CopyMembers(json_object *target, json_object *source) {
    json_object_iterator it = json_object_iter_begin(source);
    const json_object_iterator end = json_object_iter_end(source);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char *key = json_object_iter_peek_name(&it);
        json_object *value = json_object_iter_peek_value(&it);
        json_object_object_del(target, key);
        if (json_object_object_add(target, key, json_object_get(value)) != 0) {
            json_object_put(value);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" json_object *TLIBCServiceCfgRootObjectGet(const char *service) {
    if (service == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    kelo::svc::JsonPtr base(TLIBCServiceCfgRootObjectGetByType(service, TLIB_SERVICE_CFG_BASE));
    if (!base) {
        return nullptr;
    }
    for (int kind : {TLIB_SERVICE_CFG_OVERRIDE, TLIB_SERVICE_CFG_RUNTIME}) {
        kelo::svc::JsonPtr layer(TLIBCServiceCfgRootObjectGetByType(service, kind));
        if (layer && !CopyMembers(base.get(), layer.get())) {
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    return base.release();
}
