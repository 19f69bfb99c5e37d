/*
 * Turns a service name and a kind into a file path, loads the JSON found there and hands the root
 * object to the caller, who then owns it. The base kind is strict: its file has to exist, hold an
 * object and pass TLIBCServiceCfgValidate. For the other kinds a missing or unparsable file gives
 * a new empty object, so callers need no special case for it.
 */
#include <unistd.h>

#include "core/services/service_cfg_internal.h"

extern "C" json_object *TLIBCServiceCfgRootObjectGetByType(const char *service, int kind) {
    if (service == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    char path[kelo::svc::kPathBufferSize];
    if (!KELO_SERVICE_KIND_PATH(kind, service, path)) {
        syslog(LOG_ERR, "%s:%d Fail to get config for service [%s]", __FILE_NAME__, __LINE__,
               service);
        return nullptr;
    }
    const bool isFile = TLIBCFileIsRegular(path) == 1;
    if (kind == TLIB_SERVICE_CFG_BASE && !isFile) {
        syslog(LOG_ERR, "%s:%d service config for service [%s] is not exist", __FILE_NAME__,
               __LINE__, service);
        KELO_ERR_SET(ERR_NOT_EXIST);
        return nullptr;
    }
    // An override or run-time file that is missing or cannot be parsed changes nothing.
    kelo::svc::JsonPtr root(isFile ? json_object_from_file(path) : nullptr);
    if (!root) {
        root.reset(json_object_new_object());
        if (!root) {
            syslog(LOG_ERR, "%s:%d Failed to create json object for service [%s]", __FILE_NAME__,
                   __LINE__, service);
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    const bool isObject = json_object_is_type(root.get(), json_type_object);
    if (kind == TLIB_SERVICE_CFG_BASE) {
        if (!isObject) {
            syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s]", __FILE_NAME__,
                   __LINE__, service);
            KELO_ERR_SET(ERR_JSON_CONTENT);
            return nullptr;
        }
        // The validator parses the file afresh from its path. A base file that failed to parse
        // above, and now stands as an empty object, passes the type test but is refused here, with
        // the error code the validator has set.
        if (TLIBCServiceCfgValidate(path) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to validate service file [%s]", __FILE_NAME__, __LINE__,
                   path);
            return nullptr;
        }
    } else if (!isObject) {
        // Such a file would hide the service's configuration on every read: it goes.
        syslog(LOG_ERR,
               "%s:%d Incorrect object format on service [%s] type [%d] config, "
               "remove file [%s]",
               __FILE_NAME__, __LINE__, service, kind, path);
        unlink(path);
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return nullptr;
    }
    return root.release();
}
