// The release's patch files as the recovery copy lists them, in a private directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/checks/patch_files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCapacity = 8192;
// Integer division drops a part row at the end, so this is the number of names that fit in
// kCapacity.
constexpr int kRows = kCapacity / static_cast<int>(kPatchFileRowSize);

class PatchFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char templ[] = "/tmp/patch_files_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the directory is listed.
    void File(const std::string &name) { std::ofstream(dir_ + "/" + name) << "x"; }
    void Dir(const std::string &name) { fs::create_directory(dir_ + "/" + name); }
    // The target is stored as given, so a relative one resolves inside the private directory.
    void Link(const std::string &name, const std::string &target) {
        fs::create_symlink(target, dir_ + "/" + name);
    }

    // The listed names, sorted (the directory's order is its own).
    std::vector<std::string> Listed(int *result, int capacity = kCapacity) {
        std::vector<std::string> names;
        // With -1 the loop below reads no row if the call leaves the count unset.
        int count = -1;
        *result = ListPatchFiles(dir_.c_str(), rows_, capacity, &count);
        for (int i = 0; i < count; ++i) {
            names.emplace_back(rows_[i]);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    // The extra row lies beyond the capacity passed by default and serves as a guard against
    // writes past the end.
    char rows_[kRows + 1][kPatchFileRowSize] = {};
};

// The names in the first loop are left out although they are regular files. A link is not
// followed: rd.gz points to a regular file and is still not listed. Of the two directories only
// sas_fw_upgrade_tool appears.
TEST_F(PatchFiles, ListsRegularFilesAndTheSasToolOnly) {
    for (const char *name : {"hda1.tgz", "indexdb.txz", "kelohdpack_img.txz", "checksum.kelo",
                             "Kelovant.sig", "RedBoot.msys"}) {
        File(name);
    }
    Dir("sas_fw_upgrade_tool");
    Dir("texts");
    File("HDA1.TGZ");  // the table is compared case for case
    File("zImage");
    Link("rd.gz", "zImage");
    Link("dangling", "nowhere");
    int result = 0;
    EXPECT_EQ(Listed(&result),
              (std::vector<std::string>{"HDA1.TGZ", "sas_fw_upgrade_tool", "zImage"}));
    EXPECT_EQ(result, 0);
}

TEST_F(PatchFiles, TheSasToolAsARegularFileIsListedToo) {
    File("sas_fw_upgrade_tool");
    int result = 0;
    EXPECT_EQ(Listed(&result), std::vector<std::string>{"sas_fw_upgrade_tool"});
    EXPECT_EQ(result, 0);
}

// One entry more than rows: the rows fill, the count says so, and nothing lands past them.
TEST_F(PatchFiles, MoreEntriesThanRowsFillTheRowsAndFail) {
    for (int i = 0; i < kRows + 1; ++i) {
        File("file" + std::to_string(i));
    }
    // The rows start zeroed, so the guard is filled with another byte to make a stray terminator
    // visible too.
    memset(rows_[kRows], 'G', kPatchFileRowSize);
    int result = 0;
    std::vector<std::string> listed = Listed(&result);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kRows));
    // std::unique finds only neighbouring duplicates, which is enough because Listed returns the
    // names sorted.
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
    EXPECT_EQ(std::string(rows_[kRows], kPatchFileRowSize), std::string(kPatchFileRowSize, 'G'));
}

// Only whole rows count: a capacity of one row and a bit holds one name.
TEST_F(PatchFiles, APartRowHoldsNoName) {
    File("a");
    File("b");
    memset(rows_[1], 'G', kPatchFileRowSize);
    int result = 0;
    // Either name may be the one kept, as the directory's order is not fixed, so only the number
    // is checked.
    EXPECT_EQ(Listed(&result, static_cast<int>(kPatchFileRowSize) + 44).size(), 1u);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(std::string(rows_[1], kPatchFileRowSize), std::string(kPatchFileRowSize, 'G'));
}

// Null pointers and a zero capacity give -1; a path that is missing or is not a directory gives
// -5.
TEST_F(PatchFiles, RefusedArguments) {
    int count = 0;
    EXPECT_EQ(ListPatchFiles(nullptr, rows_, kCapacity, &count), -1);
    EXPECT_EQ(ListPatchFiles(dir_.c_str(), nullptr, kCapacity, &count), -1);
    EXPECT_EQ(ListPatchFiles(dir_.c_str(), rows_, kCapacity, nullptr), -1);
    EXPECT_EQ(ListPatchFiles(dir_.c_str(), rows_, 0, &count), -1);
    EXPECT_EQ(ListPatchFiles((dir_ + "/missing").c_str(), rows_, kCapacity, &count), -5);
    File("plain");
    EXPECT_EQ(ListPatchFiles((dir_ + "/plain").c_str(), rows_, kCapacity, &count), -5);
}

}  // namespace
