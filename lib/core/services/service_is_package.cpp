/*
 * Gives 1 only when is_package is exactly "yes", case included; an absent key, a non-string value
 * or a failed read all give 0.
 */
#include <cstring>

#include "core/services/service_cfg_internal.h"

namespace {

constexpr int kValueSize = 32;

}  // namespace

extern "C" int TLIBCServiceIsPackage(const char *service) {
    if (service == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    char value[kValueSize] = "";
    if (TLIBCServiceCfgStringValueGet(service, "is_package", value, kValueSize) != 1) {
        return 0;
    }
    return std::strcmp(value, "yes") == 0 ? 1 : 0;
}
