/*
 * Pins down a hash from strings to strings that lives in one block: an array of buckets followed
 * by a pool holding the key and value bytes. A store takes the address of the hash pointer because
 * growth can move the block, while lookup and removal take the pointer itself. The tests read the
 * block's fields directly to follow where a key lands, how probing passes collisions and removed
 * entries, and when buckets or pool grow. Many expected values are sums of string lengths plus one
 * zero each, so changing a literal means redoing the arithmetic.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "list_test_util.h"

namespace {

using kelotest::Items;
using kelotest::List;
using Strings = std::vector<std::string>;

struct HashDeleter {
    void operator()(TLIBSzHash *hash) const { TLIBCSzHashFree(hash); }
};

// Owns a hash; addr() is what TLIBCSzHashSetValue takes.
class Hash {
  public:
    explicit Hash(TLIBSzHash *hash) : hash_(hash) {}
    // Copying is ruled out because two owners would free the same block.
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { TLIBCSzHashFree(hash_); }
    TLIBSzHash *get() const { return hash_; }
    // Giving out the address of the member lets a store that moves the block update the owner, so
    // the destructor frees the current block.
    TLIBSzHash **addr() { return &hash_; }
    TLIBSzHash *operator->() const { return hash_; }

  private:
    TLIBSzHash *hash_;
};

// The pool begins right behind the last bucket. The result must be taken anew after a growth,
// since both the block's address and the bucket count may have changed.
const char *PoolStart(const TLIBSzHash *hash) {
    return reinterpret_cast<const char *>(&hash->buckets[hash->bucketCount]);
}

TEST(SzHashAlloc, DefaultsToThirtyOneBucketsAndAtLeast512PoolBytes) {
    // Requests of 0 and 100 are raised to 512, while 2000 is taken as it is.
    for (auto [pool, expected] : {std::pair{0, 512}, {100, 512}, {2000, 2000}}) {
        Hash hash(TLIBCSzHashAlloc(pool));
        ASSERT_NE(hash.get(), nullptr);
        EXPECT_EQ(hash->bucketCount, 31);
        EXPECT_EQ(hash->poolSize, expected);
        EXPECT_EQ(hash->poolFree, expected);
        EXPECT_EQ(hash->entryCount, 0);
        EXPECT_EQ(hash->poolCursor, PoolStart(hash.get()));
        for (int i = 0; i < hash->bucketCount; ++i) {
            // A bucket that was never used has both pointers null. A null key with a value left in
            // place marks a removed entry instead, so both fields are checked.
            EXPECT_EQ(hash->buckets[i].key, nullptr);
            EXPECT_EQ(hash->buckets[i].value, nullptr);
        }
    }
}

TEST(SzHashAllocEx, RefusesANonPositiveBucketCount) {
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCSzHashAllocEx(0, 64), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// The home bucket is the sum of the key's little-endian 32-bit words modulo the bucket count;
// on an empty hash a key lands in it.
struct BucketCase {
    const char *name;
    const char *key;
    int bucket;
};

void PrintTo(const BucketCase &c, std::ostream *os) {
    *os << c.name;
}

class SzHashBucket : public testing::TestWithParam<BucketCase> {};

TEST_P(SzHashBucket, NewKeyLandsInItsHomeBucket) {
    Hash hash(TLIBCSzHashAlloc(0));
    // A store returns the index of the bucket it used, which on an empty hash is the home bucket.
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), GetParam().key, "v"), GetParam().bucket);
}

// "abcd" is the word 0x64636261, which leaves 13 modulo 31; "abcde" adds 0x65 for its padded last
// word, and 13 + 101 = 114 leaves 21. In SumWrapsAround 0xffffffff + 1 becomes 0 in 32 bits and
// lands in bucket 0, where a 64-bit sum would leave 4.
INSTANTIATE_TEST_SUITE_P(
    Table, SzHashBucket,
    testing::Values(BucketCase{"Empty", "", 0}, BucketCase{"OneByte", "a", 97 % 31},
                    BucketCase{"OneWord", "abcd", 0x64636261 % 31},
                    BucketCase{"WordAndPaddedByte", "abcde", (0x64636261 + 0x65) % 31},
                    BucketCase{"HighBytesAreUnsigned", "\xff\xff\xff\xff", 0xffffffffu % 31},
                    BucketCase{"SumWrapsAround", "\xff\xff\xff\xff\x01", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SzHashSetValue, CollisionsProbeOnwardAndWrapAround) {
    Hash hash(TLIBCSzHashAlloc(0));
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "abcd", "1"), 13);
    // The words "kelo" and "info" add up to 0xded2d3d4, which also leaves 13, so the key moves on
    // to bucket 14.
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "keloinfo", "2"), 14) << "same home bucket";
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "\x1e", "3"), 30);
    // The character "=" is 61, and 61 % 31 = 30, the bucket that the byte 0x1e has just taken.
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "=", "4"), 0) << "home 30 taken: wraps to 0";
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "keloinfo"), "2");
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "="), "4");
    EXPECT_EQ(TLIBCSzHashGetValue(hash.get(), "missing"), nullptr);
    EXPECT_EQ(hash->entryCount, 4);
}

TEST(SzHashSetValue, KeyAndValueArePackedIntoThePool) {
    Hash hash(TLIBCSzHashAlloc(0));
    int slot = TLIBCSzHashSetValue(hash.addr(), "key", "value");
    // A failed store returns -1, which must not be used as a bucket index below.
    ASSERT_GE(slot, 0);
    EXPECT_EQ(hash->buckets[slot].key, PoolStart(hash.get()));
    EXPECT_EQ(hash->buckets[slot].value, PoolStart(hash.get()) + 4);
    // "key" takes 4 bytes with its zero and "value" takes 6, so the value starts at offset 4 and
    // 10 bytes are gone.
    EXPECT_EQ(hash->poolFree, 512 - 10);
    EXPECT_EQ(hash->poolCursor, PoolStart(hash.get()) + 10);
}

// "val" fits into the 6 bytes of "value", so neither the pointer nor the free count changes. "a
// longer value" needs 15 bytes and gets them from the free part of the pool, with the key staying
// in its bucket.
TEST(SzHashSetValue, AShorterValueIsOverwrittenInPlaceALongerOneTakesNewBytes) {
    Hash hash(TLIBCSzHashAlloc(0));
    int slot = TLIBCSzHashSetValue(hash.addr(), "k", "value");
    const char *first = hash->buckets[slot].value;
    int freeBefore = hash->poolFree;

    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "k", "val"), slot);
    EXPECT_EQ(hash->buckets[slot].value, first);
    EXPECT_EQ(hash->poolFree, freeBefore);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "k"), "val");

    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "k", "a longer value"), slot);
    EXPECT_NE(hash->buckets[slot].value, first);
    EXPECT_EQ(hash->poolFree, freeBefore - 15);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "k"), "a longer value");
    EXPECT_EQ(hash->entryCount, 1);
}

// "a" is 97 and "#" is 35, and both leave 4 modulo 31. If removal emptied bucket 4 completely, a
// probe for "#" would stop there and miss the entry in bucket 5. The value pointer that is kept
// tells the probe to go on.
TEST(SzHashRemoveKey, LeavesATombstoneThatProbesPassAndStoresDoNotReuseAtHome) {
    Hash hash(TLIBCSzHashAlloc(0));
    ASSERT_EQ(TLIBCSzHashSetValue(hash.addr(), "a", "first"), 4);
    ASSERT_EQ(TLIBCSzHashSetValue(hash.addr(), "#", "second"), 5) << "same home bucket";

    EXPECT_STREQ(TLIBCSzHashRemoveKey(hash.get(), "a"), "first");
    EXPECT_EQ(hash->entryCount, 1);
    EXPECT_EQ(hash->buckets[4].key, nullptr);
    EXPECT_NE(hash->buckets[4].value, nullptr) << "a tombstone";
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "#"), "second") << "found past the tombstone";
    EXPECT_EQ(TLIBCSzHashGetValue(hash.get(), "a"), nullptr);
    EXPECT_EQ(TLIBCSzHashRemoveKey(hash.get(), "a"), nullptr);

    // Home bucket 4 is a tombstone that is not reused, and 5 still holds "#", so the key goes to
    // 6.
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "a", "again"), 6) << "a new slot";
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "a"), "again");

    // A tombstone after the home bucket is reused.
    ASSERT_STREQ(TLIBCSzHashRemoveKey(hash.get(), "#"), "second");
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "B", "third"), 5) << "B's home is 66 % 31 = 4";
}

// The 24th key finds 8 free buckets, and 8 * 4 = 32 is not below 31. The 25th finds 7, and 28 is
// below 31, so that store grows the array. The pool of 4096 bytes is large enough to play no part.
TEST(SzHashSetValue, BucketsGrowWhenFewerThanAQuarterAreFree) {
    Hash hash(TLIBCSzHashAlloc(4096));
    for (int i = 0; i < 24; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), key.c_str(), "v"), 0);
        EXPECT_EQ(hash->bucketCount, 31) << "after " << i + 1 << " keys";
    }
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "key24", "v"), 0);
    EXPECT_EQ(hash->bucketCount, 119);
    EXPECT_EQ(hash->entryCount, 25);
    // Home buckets depend on the bucket count, so the growth has to place the keys anew; looking
    // up all 25 shows that none was lost.
    for (int i = 0; i < 25; ++i) {
        std::string key = "key" + std::to_string(i);
        EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), key.c_str()), "v") << key;
    }
}

TEST(SzHashSetValue, PoolGrowsByTheNeedAndTheAverageEntryPerFreeBucket) {
    // Unlike the plain allocation, this one takes small pools as given. Each entry needs 3 + 3
    // bytes, so two leave 4 of the 16 and the third has to grow the pool.
    Hash hash(TLIBCSzHashAllocEx(31, 16));
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "k1", "v1"), 0);
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "k2", "v2"), 0);
    EXPECT_EQ(hash->poolSize, 16);
    EXPECT_EQ(hash->poolFree, 4);
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "k3", "v3"), 0);
    // The old 16 bytes, the 6 needed now, and the average entry of 8 bytes for each of the 29 free
    // buckets make 254.
    EXPECT_EQ(hash->poolSize, 16 + 6 + (16 / 2) * (31 - 2));
    EXPECT_EQ(hash->poolFree, hash->poolSize - 3 * 6);

    Hash empty(TLIBCSzHashAllocEx(31, 0));
    ASSERT_GE(TLIBCSzHashSetValue(empty.addr(), "k", "v"), 0);
    EXPECT_EQ(empty->poolSize, 4 + 4 * 31) << "no entries yet: the need per free bucket";
}

// The first three stores use 7 + 11 + 13 = 31 of the 64 bytes, and "big" needs 4 + 101, which
// forces a growth. Copying just the live entries leaves out "gone" with its value and the replaced
// "short".
TEST(SzHashSetValue, GrowthDropsTombstonesAndReplacedValues) {
    Hash hash(TLIBCSzHashAllocEx(31, 64));
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "gone", "x"), 0);
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "kept", "short"), 0);
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "kept", "a longer one"), 0);
    ASSERT_NE(TLIBCSzHashRemoveKey(hash.get(), "gone"), nullptr);
    std::string big(100, 'b');
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "big", big.c_str()), 0);

    EXPECT_EQ(hash->entryCount, 2);
    EXPECT_EQ(hash->poolFree, hash->poolSize - (5 + 13) - (4 + 101)) << "only live bytes";
    for (int i = 0; i < hash->bucketCount; ++i) {
        EXPECT_FALSE(hash->buckets[i].key == nullptr && hash->buckets[i].value != nullptr)
            << "tombstone at " << i;
    }
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "kept"), "a longer one");
    EXPECT_EQ(TLIBCSzHashGetValue(hash.get(), "big"), big);
    EXPECT_EQ(TLIBCSzHashGetValue(hash.get(), "gone"), nullptr);
}

// The first entry takes 3 + 31 = 34 of 40 bytes, so the second store must grow while its value
// argument still points into the old block. Giving up that block before the value is copied would
// break this.
TEST(SzHashSetValue, AValueReadFromTheHashSurvivesItsGrowth) {
    Hash hash(TLIBCSzHashAllocEx(31, 40));
    std::string value(30, 'v');
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "k1", value.c_str()), 0);
    // Kept for comparing addresses and not to be dereferenced after the next store.
    TLIBSzHash *before = hash.get();
    ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), "k2", TLIBCSzHashGetValue(hash.get(), "k1")), 0);
    EXPECT_NE(hash.get(), before) << "the block grew";
    EXPECT_EQ(TLIBCSzHashGetValue(hash.get(), "k2"), value);
}

// The 13 bytes of the new value do not fit in the 4 that are left, and no bucket is free, so the
// pool must grow without any free bucket to size it by. The returned index is left open, as the
// bucket count may change.
TEST(SzHashSetValue, AOneBucketHashTakesALongerValue) {
    Hash hash(TLIBCSzHashAllocEx(1, 8));
    ASSERT_EQ(TLIBCSzHashSetValue(hash.addr(), "k", "v"), 0);
    EXPECT_GE(TLIBCSzHashSetValue(hash.addr(), "k", "longer value"), 0);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash.get(), "k"), "longer value");
}

TEST(SzHashSetValue, MissingArgumentsFail) {
    Hash hash(TLIBCSzHashAlloc(0));
    TLIBSzHash *none = nullptr;
    EXPECT_EQ(TLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(TLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), nullptr, "v"), -1);
    EXPECT_EQ(TLIBCSzHashSetValue(hash.addr(), "k", nullptr), -1);
    EXPECT_EQ(hash->entryCount, 0);
    EXPECT_EQ(TLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(TLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
}

TEST(SzHashEnumKey, AppendsKeysInBucketOrder) {
    Hash hash(TLIBCSzHashAlloc(0));
    for (const char *key : {"=", "abcd", "a", "\x1e"}) {  // buckets 30, 13, 4, then 0
        ASSERT_GE(TLIBCSzHashSetValue(hash.addr(), key, "v"), 0);
    }
    ASSERT_NE(TLIBCSzHashRemoveKey(hash.get(), "abcd"), nullptr);
    List list({"before"});
    // Three keys are appended: the removed "abcd" is skipped, and the item already in the list is
    // not counted.
    EXPECT_EQ(TLIBCSzHashEnumKey(hash.get(), list.addr()), 3);
    EXPECT_EQ(Items(list.get()), (Strings{"before", "\x1e", "a", "="}));
    EXPECT_EQ(TLIBCSzHashEnumKey(hash.get(), nullptr), 3) << "counts without a list";

    Hash empty(TLIBCSzHashAlloc(0));
    EXPECT_EQ(TLIBCSzHashEnumKey(empty.get(), list.addr()), 0);
    EXPECT_EQ(TLIBCSzHashEnumKey(nullptr, list.addr()), -1);
    TLIBSzList *none = nullptr;
    // A null address merely asks for the count, but the address of a null list is a request to
    // append that cannot be met.
    EXPECT_EQ(TLIBCSzHashEnumKey(hash.get(), &none), -1) << "the append fails";
}

}  // namespace
