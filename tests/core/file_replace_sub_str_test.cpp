// Substring replacement, as used to rename an entry inside a checksum list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "key_value_test_util.h"

namespace {

using kv_test::ReadFile;
using kv_test::TempDir;
using kv_test::WriteFile;

TEST(ReplaceSubStr, ReplacesEveryOccurrenceWithoutSearchingTheInsertedText) {
    TempDir dir;
    std::string path = dir / "checksum.kelo";
    struct Case {
        const char *name;
        std::string before;
        const char *oldText;
        const char *newText;
        int result;
        std::string after;
    };
    // The result is the number of replacements, found from left to right without overlap: "aaaa"
    // has "aa" at offsets 0 and 2, which gives 2 and "aa". The text with a zero byte is built with
    // an explicit length, as the string would otherwise end at that byte.
    const Case cases[] = {
        {"shorter replacement", "aaaa", "aa", "a", 2, "aa"},
        {"longer replacement is not searched again", "aa", "a", "aa", 2, "aaaa"},
        {"several lines", "1 zImage\n2 rd.gz\n3 zImage.bak\n", "zImage", "zImage.new", 2,
         "1 zImage.new\n2 rd.gz\n3 zImage.new.bak\n"},
        {"removal", "a-b-c\n", "-", "", 2, "abc\n"},
        {"occurrences after a zero byte", std::string("x\0x\n", 4), "x", "y", 2,
         std::string("y\0y\n", 4)},
        {"no match across a line break", "ab\ncd", "b\nc", "X", 0, "ab\ncd"},
    };
    for (const Case &c : cases) {
        WriteFile(path, c.before);
        // Equal content can't tell an untouched file from one replaced by an identical copy; the
        // inode number can.
        ino_t inode = kv_test::Stat(path).st_ino;
        TLIBCErrSet(0, "", 0);
        EXPECT_EQ(TLIBCFileReplaceSubStr(path.c_str(), c.oldText, c.newText), c.result) << c.name;
        EXPECT_EQ(ReadFile(path), c.after) << c.name;
        if (c.result == 0) {
            // Finding nothing returns 0 rather than -1, but still sets an error code.
            EXPECT_EQ(TLIBCErrGet(), ERR_KEY_NOT_FOUND) << c.name;
            EXPECT_EQ(kv_test::Stat(path).st_ino, inode) << c.name << ": file untouched";
        }
        // The file must be the only name left in the directory, so a forgotten temporary file
        // fails the test.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"checksum.kelo"}) << c.name;
    }
}

TEST(ReplaceSubStr, RefusesBadArgumentsAndMissingFiles) {
    TempDir dir;
    std::string path = dir / "list";
    WriteFile(path, "abc\n");
    // Kept in a variable because the table below stores only pointers into it and into path.
    std::string missing = dir / "missing";
    struct Case {
        const char *name;
        const char *path;
        const char *oldText;
        const char *newText;
        int code;
    };
    const Case cases[] = {
        {"null path", nullptr, "a", "b", ERR_BAD_PARAMETERS},
        {"null old text", path.c_str(), nullptr, "b", ERR_BAD_PARAMETERS},
        {"null new text", path.c_str(), "a", nullptr, ERR_BAD_PARAMETERS},
        {"empty old text", path.c_str(), "", "b", ERR_BAD_PARAMETERS},
        {"missing file", missing.c_str(), "a", "b", ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        TLIBCErrSet(0, "", 0);
        EXPECT_EQ(TLIBCFileReplaceSubStr(c.path, c.oldText, c.newText), -1) << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
    }
    // The file contains an "a", so a bad call that went ahead could change it. The missing file
    // must not be created either.
    EXPECT_EQ(ReadFile(path), "abc\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"list"});
}

}  // namespace
