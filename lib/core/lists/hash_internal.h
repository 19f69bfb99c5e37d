// Internal to the core library: the bucket function, probing and rebuilding of the string
// hash block.
#ifndef KELO_CORE_HASH_INTERNAL_H
#define KELO_CORE_HASH_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/core.h"

namespace kelo {

inline constexpr size_t kHashHeaderSize = offsetof(TLIBSzHash, buckets);

inline bool IsEmptySlot(const TLIBSzHashSlot &slot) {
    return slot.key == nullptr && slot.value == nullptr;
}

// The key's bytes as little-endian 32-bit words (the last one padded with zero bytes),
// summed with wrap-around: four bytes per step, the same bucket on every host.
inline int HomeBucket(const char *key, int bucketCount) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(key);
    size_t length = std::strlen(key);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < length; ++b) {
            word |= static_cast<uint32_t>(bytes[i + b]) << (8 * b);
        }
        sum += word;
    }
    return static_cast<int>(sum % static_cast<uint32_t>(bucketCount));
}

// The slot holding key, or -1. An empty slot ends the probe; a tombstone does not.
inline int FindSlot(const TLIBSzHash *hash, const char *key) {
    const int home = HomeBucket(key, hash->bucketCount);
    for (int step = 0; step < hash->bucketCount; ++step) {
        const TLIBSzHashSlot &slot = hash->buckets[(home + step) % hash->bucketCount];
        if (IsEmptySlot(slot)) {
            return -1;
        }
        if (slot.key != nullptr && std::strcmp(slot.key, key) == 0) {
            return (home + step) % hash->bucketCount;
        }
    }
    return -1;
}

// Where key is to be stored: its own slot, else an empty home bucket, else the first slot
// without a key after it (a tombstone in the home bucket is not reused); -1 when full.
inline int StoringSlot(const TLIBSzHash *hash, const char *key) {
    if (int found = FindSlot(hash, key); found >= 0) {
        return found;
    }
    const int home = HomeBucket(key, hash->bucketCount);
    if (IsEmptySlot(hash->buckets[home])) {
        return home;
    }
    for (int step = 1; step < hash->bucketCount; ++step) {
        const int index = (home + step) % hash->bucketCount;
        if (hash->buckets[index].key == nullptr) {
            return index;
        }
    }
    return -1;
}

// Copies text with its zero to the pool cursor; the pool must have room.
inline char *PoolCopy(TLIBSzHash *hash, const char *text, size_t length) {
    char *copy = hash->poolCursor;
    std::memcpy(copy, text, length + 1);
    hash->poolCursor += length + 1;
    hash->poolFree -= static_cast<int>(length + 1);
    return copy;
}

// Stores a new key and its value in slot.
inline void PlaceEntry(TLIBSzHash *hash, int slot, const char *key, const char *value) {
    char *keyCopy = PoolCopy(hash, key, std::strlen(key));
    char *valueCopy = PoolCopy(hash, value, std::strlen(value));
    hash->buckets[slot].key = keyCopy;
    hash->buckets[slot].value = valueCopy;
    ++hash->entryCount;
}

}  // namespace kelo

#endif
