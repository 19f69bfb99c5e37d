/*
 * Looks up one information item in a service's merged configuration and appends its strings to the
 * caller's list. The item table gives the key and the optional parent member, and
 * TLIBCServiceCfgListGetFromArray does the appending.
 */
#include "core/services/service_cfg_internal.h"

extern "C" int TLIBCServiceCfgConfigInfoGet(const char *service, int bits, TLIBSzList **list) {
    if (service == nullptr || list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // One item at a time: bits naming several items are refused.
    const kelo::svc::InfoItem *item = kelo::svc::FindInfoItem(bits);
    if (item == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::svc::JsonPtr root(TLIBCServiceCfgRootObjectGet(service));
    if (!root) {
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return -1;
    }
    json_object *parent = root.get();
    if (item->parent != nullptr) {
        if (!json_object_object_get_ex(root.get(), item->parent, &parent)) {
            // A missing parent means the item is not configured, which is a success with the list
            // untouched.
            return 0;
        }
        if (!json_object_is_type(parent, json_type_object)) {
            KELO_ERR_SET(ERR_JSON_CONTENT);
            return -1;
        }
    }
    // The helper returns the list's length on success; callers here get just 0 or -1.
    return TLIBCServiceCfgListGetFromArray(parent, item->key, list) < 0 ? -1 : 0;
}
