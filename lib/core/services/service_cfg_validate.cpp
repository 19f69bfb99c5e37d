#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/owners.h"
#include "core/services/service_cfg_internal.h"

namespace {

// The JSON library reads files in pieces of this size too.
constexpr std::size_t kReadChunk = 4096;

struct Rule {
    const char *key;
    const char *parent;  // null: the root
    json_type type;
    bool required;
};

// What every base file must satisfy, checked in this order.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_keloservice", nullptr, json_type_array, false},
    {"conflict_keloservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// True when the rule holds; a violation is logged. The root has no member name, so a root
// that is not an object is named by the file's path.
bool Check(json_object *root, const Rule &rule, const char *path) {
    json_object *parent = root;
    const char *parentName = path;
    if (rule.parent != nullptr) {
        parentName = rule.parent;
        if (!json_object_object_get_ex(root, rule.parent, &parent)) {
            if (!rule.required) {
                return true;
            }
            syslog(LOG_ERR, "%s:%d required object [%s] is not exist", __FILE_NAME__, __LINE__,
                   rule.parent);
            return false;
        }
    }
    if (!json_object_is_type(parent, json_type_object)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json type object", __FILE_NAME__, __LINE__,
               parentName);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(parent, rule.key, &value)) {
        if (!rule.required) {
            return true;
        }
        syslog(LOG_ERR, "%s:%d required key [%s] not exist", __FILE_NAME__, __LINE__, rule.key);
        return false;
    }
    if (!json_object_is_type(value, rule.type)) {
        syslog(LOG_ERR, "%s:%d [%s] json type is not correct", __FILE_NAME__, __LINE__, rule.key);
        return false;
    }
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        syslog(LOG_ERR, "%s:%d [%s] json array is empty", __FILE_NAME__, __LINE__, rule.key);
        return false;
    }
    return true;
}

// The whole file in a malloc'ed, zero-terminated buffer. False when it could not be opened or
// read to its end, or memory ran out.
bool ReadWhole(const char *path, kelo::svc::MallocText *text, std::size_t *length) {
    kelo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    std::size_t capacity = 0;
    *length = 0;
    for (;;) {
        if (capacity - *length < kReadChunk + 1) {
            capacity = capacity == 0 ? kReadChunk + 1 : capacity * 2;
            auto *grown = static_cast<char *>(std::realloc(text->get(), capacity));
            if (grown == nullptr) {
                return false;
            }
            text->release();
            text->reset(grown);
        }
        ssize_t n = read(fd.get(), text->get() + *length, kReadChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            text->get()[*length] = '\0';
            return true;
        }
        *length += static_cast<std::size_t>(n);
    }
}

// The file's JSON as the JSON library reads a file: the first value of the whole content.
kelo::svc::JsonPtr Parse(const char *text, std::size_t length) {
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                        json_tokener_free);
    if (!tokener || length > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return kelo::svc::JsonPtr(json_tokener_parse_ex(tokener.get(), text, static_cast<int>(length)));
}

}  // namespace

namespace kelo::svc {

Validity ValidateFile(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameters.", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return Validity::kUnreadable;
    }
    if (access(path, R_OK) != 0) {
        if (errno == ENOENT) {
            KELO_ERR_SET(ERR_NOT_EXIST);
        } else {
            KELO_ERR_SET(ERR_SYSCALL_FAILED);
        }
        return Validity::kUnreadable;
    }
    // Read apart from the parse, so that a file read only in part is not taken for an
    // invalid one; the caller sees both as not JSON, as the JSON library's file read has it.
    MallocText text;
    std::size_t length = 0;
    const bool read = ReadWhole(path, &text, &length);
    JsonPtr root = read ? Parse(text.get(), length) : nullptr;
    if (!root) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json format file.", __FILE_NAME__, __LINE__, path);
        KELO_ERR_SET(ERR_JSON_CONTENT);
        return read ? Validity::kInvalid : Validity::kUnreadable;
    }
    for (const Rule &rule : kRules) {
        if (!Check(root.get(), rule, path)) {
            syslog(LOG_ERR, "%s:%d [%s] CheckFromat failed", __FILE_NAME__, __LINE__, path);
            KELO_ERR_SET(ERR_JSON_CONTENT);
            return Validity::kInvalid;
        }
    }
    return Validity::kValid;
}

}  // namespace kelo::svc

extern "C" int TLIBCServiceCfgValidate(const char *path) {
    return kelo::svc::ValidateFile(path) == kelo::svc::Validity::kValid ? 0 : -1;
}
