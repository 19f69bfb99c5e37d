#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lists/hash_internal.h"

namespace {

// Below this share of free buckets, probe chains get long: the table grows.
constexpr float kMinFreeBucketShare = 0.25f;

// The block that has room for need more pool bytes: the hash itself, or a new block with
// more buckets or a larger pool holding every live entry again (tombstones and replaced
// values dropped). The old block is left for the caller to release. Null on failure.
TLIBSzHash *WithRoomFor(TLIBSzHash *hash, int64_t need) {
    const int buckets = hash->bucketCount;
    const int entries = hash->entryCount;
    int64_t newBuckets = buckets;
    int64_t newPool = hash->poolSize;
    if (static_cast<float>(buckets - entries) / static_cast<float>(buckets) < kMinFreeBucketShare) {
        // 4 x buckets - 5 would shrink a one-bucket table; it must at least grow.
        newBuckets = 4 * static_cast<int64_t>(buckets) - 5;
        if (newBuckets <= buckets) {
            newBuckets = buckets + 1;
        }
    }
    if (hash->poolFree <= need) {
        // Room for this entry, and for each free bucket as much as an entry takes so far.
        int64_t perEntry = entries > 0 ? hash->poolSize / entries : need;
        newPool = hash->poolSize + need + perEntry * (buckets - entries);
    }
    if (newBuckets == buckets && newPool == hash->poolSize) {
        return hash;
    }
    if (newBuckets > INT_MAX || newPool > INT_MAX) {
        return nullptr;
    }
    TLIBSzHash *grown = TLIBCSzHashAllocEx(static_cast<int>(newBuckets), static_cast<int>(newPool));
    if (grown == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < buckets; ++i) {
        const TLIBSzHashSlot &slot = hash->buckets[i];
        if (slot.key != nullptr) {
            kelo::PlaceEntry(grown, kelo::StoringSlot(grown, slot.key), slot.key, slot.value);
        }
    }
    return grown;
}

}  // namespace

extern "C" int TLIBCSzHashSetValue(TLIBSzHash **hashp, const char *key, const char *value) {
    if (hashp == nullptr || *hashp == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    TLIBSzHash *hash = *hashp;
    int slot = kelo::StoringSlot(hash, key);
    if (slot < 0) {
        return -1;
    }
    const bool existing = hash->buckets[slot].key != nullptr;
    const size_t valueLength = std::strlen(value);
    int64_t need = static_cast<int64_t>(valueLength) + 1;
    if (existing) {
        char *old = hash->buckets[slot].value;
        if (valueLength <= std::strlen(old)) {
            std::memmove(old, value, valueLength + 1);
            return slot;
        }
    } else {
        need += static_cast<int64_t>(std::strlen(key)) + 1;
    }
    if (need >= INT_MAX) {
        return -1;
    }

    // key or value may lie in this very block (a value read from it): the old block is
    // released only after they are copied.
    TLIBSzHash *target = WithRoomFor(hash, need);
    if (target == nullptr) {
        return -1;
    }
    if (target != hash) {
        slot = kelo::StoringSlot(target, key);
    }
    if (existing) {
        target->buckets[slot].value = kelo::PoolCopy(target, value, valueLength);
    } else {
        kelo::PlaceEntry(target, slot, key, value);
    }
    if (target != hash) {
        std::free(hash);
        *hashp = target;
    }
    return slot;
}
