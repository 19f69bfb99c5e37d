/*
 * Returns 1 only when the pair runs and the role file exists.
 */
#include "core/core.h"

namespace {

constexpr char kActiveRoleFile[] = "/tmp/ha_role_active";

}  // namespace

extern "C" int TLIBCHAIsActiveNode(void) {
    return TLIBCHAIsRunning() == 1 && TLIBCFileIsRegular(kActiveRoleFile) == 1 ? 1 : 0;
}
