/*
 * Releases the single block holding buckets and strings; null is accepted.
 */
#include <cstdlib>

#include "core/core.h"

extern "C" void TLIBCSzHashFree(TLIBSzHash *hash) {
    std::free(hash);
}
