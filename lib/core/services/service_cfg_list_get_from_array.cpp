/*
 * Appends the strings of a JSON array member to a list, leaving out elements of other types and
 * strings the list already holds.
 */
#include "core/services/service_cfg_internal.h"

extern "C" int TLIBCServiceCfgListGetFromArray(json_object *object, const char *key,
                                               TLIBSzList **list) {
    if (object == nullptr || key == nullptr || list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(object, key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        // A missing key or a member that is not an array adds nothing and is no error.
        return 0;
    }
    const std::size_t length = json_object_array_length(array);
    for (std::size_t i = 0; i < length; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char *text = json_object_get_string(element);
        // Strings added by this loop are searched too: a list holding "a" and an array of "a",
        // "b", "b" end as "a", "b".
        if (TLIBCSzListFind(*list, text) >= 0) {
            continue;
        }
        if (TLIBCSzListAppend(list, text) < 0) {
            return -1;
        }
    }
    return (*list)->count;
}
