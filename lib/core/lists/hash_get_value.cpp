/*
 * Looks up a value by key; the result points into the hash's pool, so a later set may overwrite or
 * free it.
 */
#include "core/lists/hash_internal.h"

extern "C" const char *TLIBCSzHashGetValue(const TLIBSzHash *hash, const char *key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    int slot = kelo::FindSlot(hash, key);
    return slot >= 0 ? hash->buckets[slot].value : nullptr;
}
