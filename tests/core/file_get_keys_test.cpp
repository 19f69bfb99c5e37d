/*
 * Checks how TLIBCFileGetKeys loads the pairs of a text file into a string hash, with and without
 * a list of wanted keys. The fixture gives each test a new hash, an empty wanted list and a path
 * in a temporary directory; a test writes the file, makes the call, then compares the returned
 * count and the hash contents. The hash goes in by address and is read back through the same
 * member, so a call that replaces it is still followed and TearDown frees the current one.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/core.h"
#include "key_value_test_util.h"

namespace {

using kv_test::TempDir;
using kv_test::WriteFile;

class GetKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        hash_ = TLIBCSzHashAlloc(0);
        wanted_ = TLIBCSzListAlloc(0);
        ASSERT_NE(hash_, nullptr);
        ASSERT_NE(wanted_, nullptr);
    }
    void TearDown() override {
        TLIBCSzHashFree(hash_);
        TLIBCSzListFree(wanted_);
    }
    // Copies the hash into a std::map, so that comparisons don't depend on the order in which the
    // keys are enumerated. The strings are copied before the key list is freed.
    std::map<std::string, std::string> Pairs() const {
        std::map<std::string, std::string> pairs;
        TLIBSzList *keys = TLIBCSzListAlloc(0);
        TLIBCSzHashEnumKey(hash_, &keys);
        for (int i = 0; i < keys->count; ++i) {
            const char *key = TLIBCSzListGet(keys, i);
            pairs[key] = TLIBCSzHashGetValue(hash_, key);
        }
        TLIBCSzListFree(keys);
        return pairs;
    }

    TempDir dir_;
    // Must stay below dir_: members are initialized in declaration order and this one is built
    // from dir_.
    std::string path_ = dir_ / "INFO";
    TLIBSzHash *hash_ = nullptr;
    TLIBSzList *wanted_ = nullptr;
};

// Six of these lines give a pair, but version comes twice, so five keys remain. The comment lines,
// "bare" and "==" add nothing.
constexpr const char kInfo[] =
    "# package\n"
    "package=\"VirtHost\"\n"
    "version = 2.1 \n"
    ";version=9\n"
    "bare\n"
    "==\n"
    "empty=\n"
    "blank=  \n"
    "version=3.0\n"
    "arch=x86=64\n";

TEST_F(GetKeys, WithoutAWantedListTakesEveryPairAndTheLastDuplicate) {
    WriteFile(path_, kInfo);
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, &hash_, "="), 5);
    EXPECT_EQ(Pairs(), (std::map<std::string, std::string>{{"package", "VirtHost"},
                                                           {"version", "3.0"},
                                                           {"empty", ""},
                                                           {"blank", ""},
                                                           {"arch", "x86=64"}}));
    // An empty wanted list means the same.
    TLIBCSzHashFree(hash_);
    hash_ = TLIBCSzHashAlloc(0);
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), wanted_, &hash_, "="), 5);
}

TEST_F(GetKeys, WithAWantedListTakesTheFirstOccurrenceOfEachWantedKey) {
    WriteFile(path_, kInfo);
    ASSERT_GE(TLIBCSzListAppend(&wanted_, "version"), 0);
    ASSERT_GE(TLIBCSzListAppend(&wanted_, "arch"), 0);
    ASSERT_GE(TLIBCSzListAppend(&wanted_, "absent"), 0);
    // "absent" adds no pair and is no error, so three wanted keys give 2.
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), wanted_, &hash_, "="), 2);
    EXPECT_EQ(Pairs(),
              (std::map<std::string, std::string>{{"version", "2.1"}, {"arch", "x86=64"}}));
    EXPECT_EQ(wanted_->count, 3) << "the caller's list is not consumed";
}

TEST_F(GetKeys, AnySeparatorCharacterSplits) {
    WriteFile(path_, "a: 1\nb 2\n  c:=3\n");
    // Each character of ": " separates by itself: "b 2" splits at the blank. In "c:=3" the equals
    // sign is not in the set and stays in the value.
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, &hash_, ": "), 3);
    EXPECT_EQ(Pairs(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "=3"}}));
}

TEST_F(GetKeys, ManyPairsGrowTheHash) {
    std::string content;
    for (int i = 0; i < 300; ++i) {
        content += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    }
    WriteFile(path_, content);
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, &hash_, "="), 300);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash_, "key299"), "value299");
}

TEST_F(GetKeys, RefusesBadArgumentsAndMissingFiles) {
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCFileGetKeys(nullptr, nullptr, &hash_, "="), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, nullptr, "="), -1);
    // The file doesn't exist yet, but the code is still ERR_BAD_PARAMETERS: arguments are checked
    // before the file is opened.
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, &hash_, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBCFileGetKeys(path_.c_str(), nullptr, &hash_, "="), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
}

}  // namespace
