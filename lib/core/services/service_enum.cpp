/*
 * Lists services by name: takes the configuration file paths from TLIBCServiceCfgEnum, strips
 * directory and suffix, and appends each result to the caller's list.
 */
#include <algorithm>
#include <cstring>

#include "core/services/service_cfg_internal.h"

namespace {

constexpr int kWorkListCapacity = 512;
constexpr std::size_t kNameSize = 255;
constexpr std::size_t kSuffixLength = 4;  // ".cfg"

}  // namespace

extern "C" int TLIBCServiceEnum(TLIBSzList **list) {
    if (list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::svc::ListOwner paths(TLIBCSzListAlloc(kWorkListCapacity));
    if (!paths || TLIBCServiceCfgEnum(paths.Addr()) != 0) {
        return -1;
    }
    for (int i = 0; i < paths.get()->count; ++i) {
        const char *path = TLIBCSzListGet(paths.get(), i);
        const char *slash = std::strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        std::size_t length = std::strlen(base);
        // Only the last four characters go: "a.cfg.cfg" is the service "a.cfg".
        length = length > kSuffixLength ? length - kSuffixLength : 0;
        char name[kNameSize];
        // For "/x/ssh.cfg" the base has 7 characters, so 3 are kept: "ssh". Longer names are cut
        // to 254 bytes to leave room for the terminator.
        length = std::min(length, kNameSize - 1);
        std::memcpy(name, base, length);
        name[length] = '\0';
        // Names appended before a failure stay in the caller's list.
        if (TLIBCSzListAppend(list, name) < 0) {
            return -1;
        }
    }
    return 0;
}
