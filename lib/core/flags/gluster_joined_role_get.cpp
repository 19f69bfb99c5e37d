#include "core/flags/flags_internal.h"

extern "C" int TLIBCGlusterJoinedRoleGet(void) {
    if (TLIBCFileCheckKeyValue(kelo::flags::kLiveConf, kelo::flags::kGlusterJoinKey,
                               kelo::flags::kYes, 0) != 1) {
        return 0;
    }
    // A system counts as joined only once the management has given it an identity.
    char id[kelo::flags::kGlusterIdSize] = {};
    int result = TLIBCGlusterConfGet(kelo::flags::kGlusterIdKey, id, sizeof id);
    if (result <= 0) {
        return result;
    }
    return TLIBCGlusterRoleGet();
}
