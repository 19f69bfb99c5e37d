// Internal to the core library: what the service configuration operations share: owners for
// JSON objects and string lists, the configuration-information items and the path of a kind.
#ifndef KELO_CORE_SERVICE_CFG_INTERNAL_H
#define KELO_CORE_SERVICE_CFG_INTERNAL_H

#include <json-c/json.h>
#include <limits.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/errors/err_state.h"

// The argument checks log the violated condition's source text; the message and the error
// state name the same source line.
#define KELO_SERVICE_INVALID_ARGUMENT(conditionText)                                   \
    do {                                                                               \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE_NAME__, __LINE__, \
               conditionText, 0);                                                      \
        KELO_ERR_SET(ERR_BAD_PARAMETERS);                                              \
    } while (0)

namespace kelo::svc {

// Releases one reference of a JSON object.
struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

// Owns a string list; Addr() is what the reallocating operations take.
class ListOwner {
  public:
    explicit ListOwner(TLIBSzList *list) : list_(list) {}
    ~ListOwner() { TLIBCSzListFree(list_); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;

    TLIBSzList *get() const { return list_; }
    TLIBSzList **Addr() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

  private:
    TLIBSzList *list_;
};

// A buffer that holds any path the kernel accepts; a longer one is refused rather than cut,
// since a cut path names another file.
inline constexpr int kPathBufferSize = PATH_MAX + 1;

// The file of the kind for the service. False when TLIBCServiceCfgConfigPathGet refuses the
// arguments (error state set) or the path is too long for the kernel (tooLong is called to
// set the error state in the caller's name).
template <typename OnTooLong>
[[nodiscard]] bool KindPath(int kind, const char *service, char (&path)[kPathBufferSize],
                            OnTooLong tooLong) {
    if (TLIBCServiceCfgConfigPathGet(kind, service, path, kPathBufferSize) != 0) {
        return false;
    }
    if (std::strlen(path) >= PATH_MAX) {
        tooLong();
        return false;
    }
    return true;
}

struct InfoItem {
    int bit;
    const char *key;
    const char *parent;  // null: the root
    int kind;            // the configuration kind TLIBCServiceCfgConfigInfoSet writes
};

inline constexpr InfoItem kInfoItems[] = {
    {TLIB_SERVICE_INFO_VOLUME, "volume", "required_resource", TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_SHARE, "share", "required_resource", TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_UPSTART, "upstart", "init_job_map", TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_SYSV, "sysv", "init_job_map", TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_REQUIRED_SERVICE, "required_keloservice", nullptr,
     TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_CONFLICT_SERVICE, "conflict_keloservice", nullptr,
     TLIB_SERVICE_CFG_OVERRIDE},
    {TLIB_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, TLIB_SERVICE_CFG_OVERRIDE},
    // The list of reasons lives at the root, unlike "custom" of the validation table.
    {TLIB_SERVICE_INFO_CUSTOM, "custom", nullptr, TLIB_SERVICE_CFG_RUNTIME},
    {TLIB_SERVICE_INFO_REQUEST_SERVICE, "request_service", nullptr, TLIB_SERVICE_CFG_OVERRIDE},
};

// The item whose bit equals bits exactly, or null.
inline const InfoItem *FindInfoItem(int bits) {
    for (const InfoItem &item : kInfoItems) {
        if (item.bit == bits) {
            return &item;
        }
    }
    return nullptr;
}

// The verdict on a base file. Only a file read whole can be found invalid; one that could not
// be read (missing, refused, an I/O error, no descriptor or memory left) is unknown.
enum class Validity { kValid, kInvalid, kUnreadable };

// TLIBCServiceCfgValidate's check with its verdict told apart: logs and sets the error state
// as that operation does. Defined beside it.
[[nodiscard]] Validity ValidateFile(const char *path);

}  // namespace kelo::svc

// KindPath with the error state of a too long path set at the calling line.
#define KELO_SERVICE_KIND_PATH(kind, service, path) \
    ::kelo::svc::KindPath((kind), (service), (path), [] { KELO_ERR_SET(ERR_BAD_PARAMETERS); })

#endif
