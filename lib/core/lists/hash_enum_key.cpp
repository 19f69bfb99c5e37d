/*
 * Counts the live keys and, when a list is given, appends them in bucket order, not insertion
 * order.
 */
#include "core/lists/hash_internal.h"

extern "C" int TLIBCSzHashEnumKey(const TLIBSzHash *hash, TLIBSzList **list) {
    if (hash == nullptr) {
        return -1;
    }
    int keys = 0;
    for (int i = 0; i < hash->bucketCount; ++i) {
        const char *key = hash->buckets[i].key;
        if (key == nullptr) {
            continue;
        }
        if (list != nullptr && TLIBCSzListAppend(list, key) < 0) {
            // Keys appended before the failure stay in the list.
            return -1;
        }
        ++keys;
    }
    return keys;
}
