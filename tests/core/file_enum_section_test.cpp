/*
 * Tests the listing of section names, the text between the brackets of a configuration file's
 * header lines, into a string list. The tests write a file into the fixture's temporary directory
 * and check the returned count, the names and, on failure, the error state. Calls get the address
 * of the list pointer, so they may replace the list; TearDown frees the one it then points to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "key_value_test_util.h"

namespace {

using kv_test::TempDir;
using kv_test::WriteFile;

std::vector<std::string> Items(const TLIBSzList *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) {
        items.emplace_back(TLIBCSzListGet(list, i));
    }
    return items;
}

class EnumSection : public ::testing::Test {
  protected:
    void SetUp() override { list_ = TLIBCSzListAlloc(0); }
    void TearDown() override { TLIBCSzListFree(list_); }
    TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    std::string path_ = dir_ / "iscsi_lun.conf";
    TLIBSzList *list_ = nullptr;
};

TEST_F(EnumSection, NamesEveryHeaderLine) {
    ASSERT_EQ(TLIBCSzListAppend(&list_, "earlier"), 0);
    // The result is the length of the whole list: five headers here plus "earlier" make 6. A
    // header opens in column 0 and closes at its last bracket, so "[a]b]" names "a]b", while the
    // indented line and the one without a closing bracket are passed over.
    WriteFile(path_,
              "[lun one]\nkey=1\n  [indented]\n[trailing]  \t\r\n[a]b]\n[]\n"
              "[not a header\nkey=[x]\n[last]");
    EXPECT_EQ(TLIBCFileEnumSection(path_.c_str(), &list_), 6);
    EXPECT_EQ(Items(list_),
              (std::vector<std::string>{"earlier", "lun one", "trailing", "a]b", "", "last"}));
}

TEST_F(EnumSection, ManyNamesGrowTheList) {
    std::string content;
    for (int i = 0; i < 200; ++i) {
        content += "[section number " + std::to_string(i) + "]\nk=v\n";
    }
    WriteFile(path_, content);
    EXPECT_EQ(TLIBCFileEnumSection(path_.c_str(), &list_), 200);
    EXPECT_STREQ(TLIBCSzListGet(list_, 199), "section number 199");
}

TEST_F(EnumSection, AnOverlongHeaderEndsTheScan) {
    std::string fits = "[" + std::string(1020, 'f') + "]\n";  // 1023 bytes with its line break
    // 1024 bytes with its line break, one too many, so "[after]" is not reached.
    std::string tooLong = "[" + std::string(1021, 'x') + "]\n";
    WriteFile(path_, "[first]\n" + fits + tooLong + "[after]\n");
    TLIBCErrSet(ERR_NOT_EXIST, "sentinel", 1);
    EXPECT_EQ(TLIBCFileEnumSection(path_.c_str(), &list_), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_NOT_EXIST) << "this failure sets no error state";
    ASSERT_EQ(list_->count, 2) << "names found before stay in the list";
    EXPECT_EQ(std::string(TLIBCSzListGet(list_, 1)), std::string(1020, 'f'));
}

TEST_F(EnumSection, RefusesBadArgumentsAndMissingFiles) {
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCFileEnumSection(nullptr, &list_), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBCFileEnumSection(path_.c_str(), nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBCFileEnumSection(path_.c_str(), &list_), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(TLIBCFileEnumSection(dir_.Path().c_str(), &list_), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_READ_FAILED);
}

}  // namespace
