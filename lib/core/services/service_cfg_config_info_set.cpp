#include "core/services/service_cfg_internal.h"

namespace {

// The item's parent member, made a new empty object when it is absent or not an object; or
// the root. Null when the library runs out of memory.
json_object *ParentOf(json_object *root, const kelo::svc::InfoItem &item) {
    if (item.parent == nullptr) {
        return root;
    }
    json_object *parent = nullptr;
    if (json_object_object_get_ex(root, item.parent, &parent) &&
        json_object_is_type(parent, json_type_object)) {
        return parent;
    }
    kelo::svc::JsonPtr fresh(json_object_new_object());
    if (!fresh || json_object_object_add(root, item.parent, fresh.get()) != 0) {
        return nullptr;
    }
    return fresh.release();  // now owned by root
}

// A new array of new strings, one per list item in order, empty items included.
kelo::svc::JsonPtr ArrayOf(const TLIBSzList *list) {
    kelo::svc::JsonPtr array(json_object_new_array());
    if (!array) {
        return nullptr;
    }
    for (int i = 0; i < list->count; ++i) {
        kelo::svc::JsonPtr text(json_object_new_string(TLIBCSzListGet(list, i)));
        if (!text || json_object_array_add(array.get(), text.get()) != 0) {
            return nullptr;
        }
        text.release();  // now owned by the array
    }
    return array;
}

}  // namespace

extern "C" int TLIBCServiceCfgConfigInfoSet(const char *service, int bit, const TLIBSzList *list) {
    const kelo::svc::InfoItem *item = kelo::svc::FindInfoItem(bit);
    if (service == nullptr || item == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::svc::JsonPtr root(TLIBCServiceCfgRootObjectGetByType(service, item->kind));
    if (!root) {
        syslog(LOG_ERR, "%s:%d Failed to get json object for set service config info",
               __FILE_NAME__, __LINE__);
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return -1;
    }
    json_object *parent = ParentOf(root.get(), *item);
    if (parent == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    json_object_object_del(parent, item->key);
    if (list != nullptr && list->count > 0) {
        kelo::svc::JsonPtr array = ArrayOf(list);
        if (!array || json_object_object_add(parent, item->key, array.get()) != 0) {
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        array.release();  // now owned by the parent
    }
    return TLIBCServiceCfgRootObjectSet(service, root.get(), item->kind) == 0 ? 0 : -1;
}
