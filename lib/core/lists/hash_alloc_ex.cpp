/*
 * Builds an empty hash in one zeroed block: header, bucket array, then the string pool, so a
 * single free releases everything.
 */
#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/lists/hash_internal.h"

extern "C" TLIBSzHash *TLIBCSzHashAllocEx(int buckets, int pool) {
    // Without a bucket there is nowhere to hash to.
    if (buckets <= 0 || pool < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    size_t bytes = kelo::kHashHeaderSize + static_cast<size_t>(buckets) * sizeof(TLIBSzHashSlot) +
                   static_cast<size_t>(pool);
    // The zero bytes leave each slot's key and value null, which is the state IsEmptySlot tests
    // for.
    auto *hash = static_cast<TLIBSzHash *>(std::calloc(1, bytes));
    if (hash == nullptr) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    hash->poolSize = pool;
    hash->poolFree = pool;
    hash->bucketCount = buckets;
    hash->entryCount = 0;
    // The pool begins right behind the last bucket.
    hash->poolCursor = reinterpret_cast<char *>(&hash->buckets[buckets]);
    return hash;
}
