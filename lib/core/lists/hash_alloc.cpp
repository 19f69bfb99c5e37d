/*
 * Creates a hash with the default bucket count, raising a smaller pool to the minimum.
 */
#include "core/core.h"

extern "C" TLIBSzHash *TLIBCSzHashAlloc(int pool) {
    return TLIBCSzHashAllocEx(TLIB_SZHASH_DEFAULT_BUCKETS,
                              pool > TLIB_SZHASH_MIN_POOL ? pool : TLIB_SZHASH_MIN_POOL);
}
