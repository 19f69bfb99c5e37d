#include "core/lists/hash_internal.h"

extern "C" const char *TLIBCSzHashRemoveKey(TLIBSzHash *hash, const char *key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    int slot = kelo::FindSlot(hash, key);
    if (slot < 0) {
        return nullptr;
    }
    // The value stays behind as a tombstone, so probes for keys stored after it go on.
    hash->buckets[slot].key = nullptr;
    --hash->entryCount;
    return hash->buckets[slot].value;
}
