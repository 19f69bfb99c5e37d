/*
 * One shared bit is enough: role 5 with bits 6 gives 1.
 */
#include "core/core.h"

extern "C" int TLIBCGlusterHasRole(int bits) {
    int role = TLIBCGlusterJoinedRoleGet();
    if (role <= 0) {
        return role;
    }
    return (role & bits) != 0 ? 1 : 0;
}
