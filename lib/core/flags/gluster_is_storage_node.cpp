/*
 * Passes on the role test for storage, negative on failure included.
 */
#include "core/core.h"

extern "C" int TLIBCGlusterIsStorageNode(void) {
    return TLIBCGlusterHasRole(TLIB_GLUSTER_ROLE_STORAGE);
}
