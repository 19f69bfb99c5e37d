// The writer: one rewrite through a temporary file, and the old file intact on any failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core.h"
#include "key_value_test_util.h"

namespace {

using kv_test::ReadFile;
using kv_test::TempDir;
using kv_test::WriteFile;

class SetKeyValue : public ::testing::Test {
  protected:
    TempDir dir_;
    std::string path_ = dir_ / "update.message";
    // The directory listing expected after a call; a leftover temporary file would add a second
    // name.
    std::vector<std::string> onlyTarget_ = {"update.message"};
};

TEST_F(SetKeyValue, RewritesTheFileLineByLine) {
    struct Case {
        const char *name;
        std::string before;
        const char *key;
        const char *value;
        const char *format;
        std::string after;
    };
    // A null format writes key=value and a line break. The key text of the old line is kept with
    // its blanks, so "  key = old" becomes "  key =new", while leading equals signs are dropped.
    // The rewritten line ends as the format says, even among CR LF lines. Later lines with the
    // same key go, bare ones included. A key that isn't found is appended, after a line break if
    // the last line had none.
    const Case cases[] = {
        {"first occurrence replaced, later ones dropped", "k=1\nx=2\nk=2\nk\n", "k", "3", nullptr,
         "k=3\nx=2\n"},
        {"the line keeps its own key text", "  key = old\n", "key", "new", nullptr, "  key =new\n"},
        {"quoted line format", "a=1\nextramsg=\"old\"\n", "extramsg", "Please wait.",
         TLIB_KV_LINE_QUOTED, "a=1\nextramsg=\"Please wait.\"\n"},
        {"appended after a last line without line break", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"appended after a complete last line", "a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
        {"an empty file gets no leading line break", "", "k", "v", nullptr, "k=v\n"},
        {"comments and sections stay as they are", "#k=1\n;k=2\n[s]\nk=3\n", "k", "v", nullptr,
         "#k=1\n;k=2\n[s]\nk=v\n"},
        {"a bare key line gets the caller's key", "k\nx=1\n", "k", "v", nullptr, "k=v\nx=1\n"},
        {"leading equals signs do not lose the key", "==k=old\n", "k", "v", nullptr, "k=v\n"},
        {"a quoted key keeps its quotes", "\"k\" = 1\n", "k", "2", nullptr, "\"k\" =2\n"},
        {"other lines keep CR LF ends", "a=1\r\nk=2\r\n", "k", "v", nullptr, "a=1\r\nk=v\n"},
        {"zero bytes in other lines survive", std::string("a\0b=1\nk=2\n", 10), "k", "v", nullptr,
         std::string("a\0b=1\nk=v\n", 10)},
        {"values are written verbatim", "k=1\n", "k", " a \"b\" ", TLIB_KV_LINE_QUOTED,
         "k=\" a \"b\" \"\n"},
        {"percent signs of the format", "k=1\n", "k", "v", "%s: %s 100%%\n", "k: v 100%\n"},
        {"a format may leave out the value", "", "k", "v", "[%s]\n", "[k]\n"},
    };
    for (const Case &c : cases) {
        WriteFile(path_, c.before);
        // The result is 1 both for a replaced line and for an appended one.
        EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), c.key, c.value, c.format), 1) << c.name;
        EXPECT_EQ(ReadFile(path_), c.after) << c.name;
        EXPECT_EQ(dir_.Names(), onlyTarget_) << c.name << ": no temporary file left";
    }
}

TEST_F(SetKeyValue, WrittenValuesReadBack) {
    WriteFile(path_, "a=1\n  k = old \nb=2\n");
    ASSERT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", " padded value ", TLIB_KV_LINE_QUOTED), 1);
    char value[32] = {};
    // The value has 14 characters and the result is 15, one more than its length; the "2" read
    // below gives 2 in the same way. The quotes are what keeps the outer blanks.
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "k", value, sizeof value, 0), 15);
    EXPECT_STREQ(value, " padded value ");
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "b", value, sizeof value, 0), 2);
    EXPECT_STREQ(value, "2");
}

TEST_F(SetKeyValue, CreatesAMissingFileWithOneLine) {
    // Mask 027 takes write permission from the group and everything from others, so 0666 becomes
    // 0640. The old mask is put back before the first assertion, which could otherwise leave the
    // test with the mask still changed.
    mode_t old = umask(027);
    int result = TLIBCFileSetKeyValue(path_.c_str(), "extramsg", "hello", TLIB_KV_LINE_QUOTED);
    umask(old);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(ReadFile(path_), "extramsg=\"hello\"\n");
    EXPECT_EQ(kv_test::Stat(path_).st_mode & 07777, 0640u) << "the creation mask applies";
    EXPECT_EQ(dir_.Names(), onlyTarget_);
}

TEST_F(SetKeyValue, KeepsOwnerGroupAndAllTwelveModeBits) {
    WriteFile(path_, "k=1\n");
    ASSERT_EQ(chown(path_.c_str(), kv_test::kNobody, kv_test::kNobody), 0);
    // The mode is set after the owner because chown can clear the set-user-ID and set-group-ID
    // bits. 07641 has those two and the sticky bit, which an ordinary newly created file would
    // lack.
    ASSERT_EQ(chmod(path_.c_str(), 07641), 0);
    ino_t before = kv_test::Stat(path_).st_ino;

    ASSERT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", "2", nullptr), 1);
    struct stat after = kv_test::Stat(path_);
    EXPECT_EQ(after.st_uid, kv_test::kNobody);
    EXPECT_EQ(after.st_gid, kv_test::kNobody);
    EXPECT_EQ(after.st_mode & 07777, 07641u);
    EXPECT_NE(after.st_ino, before) << "replaced by a rename, not written in place";
    EXPECT_EQ(ReadFile(path_), "k=2\n");

    // Substring replacement has to preserve owner and mode as well.
    ASSERT_EQ(TLIBCFileReplaceSubStr(path_.c_str(), "2", "3"), 1);
    after = kv_test::Stat(path_);
    EXPECT_EQ(after.st_uid, kv_test::kNobody);
    EXPECT_EQ(after.st_mode & 07777, 07641u);
}

// Every failure leaves the old file byte for byte and no temporary file.
TEST_F(SetKeyValue, FailuresLeaveTheOldFileAlone) {
    const std::string content = "keep=1\nk=old\n";
    WriteFile(path_, content);

    TLIBCErrSet(0, "", 0);
    // A format may hold %s at most twice, and %% for a percent sign. Other conversions, a third %s
    // or a lone % at the end are refused before the file is touched.
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", "v", "%s=%d\n"), -1) << "bad format";
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", "v", "%s=%s%s\n"), -1) << "three %s";
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", "v", "%s=%s %"), -1) << "lone %";
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(dir_.Names(), onlyTarget_);

    // A directory at the path.
    std::string asDir = dir_ / "conf.d";
    ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
    WriteFile(asDir + "/inside", "x");
    // Neither function may take the directory for a missing file or replace it by a rename.
    EXPECT_EQ(TLIBCFileSetKeyValue(asDir.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(TLIBCFileReplaceSubStr(asDir.c_str(), "x", "y"), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(asDir + "/inside"), "x");
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"conf.d", "update.message"}));
}

TEST_F(SetKeyValue, NeverFollowsADanglingLinkToCreateItsTarget) {
    std::string target = dir_ / "elsewhere";
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    TLIBCErrSet(0, "", 0);
    // The link's target is missing, so the path looks like a file still to be created. Creating it
    // through the link would make "elsewhere"; the call must fail instead and leave the link as
    // the only entry.
    EXPECT_EQ(TLIBCFileSetKeyValue(path_.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    EXPECT_EQ(dir_.Names(), onlyTarget_);
}

TEST_F(SetKeyValue, RefusesATemporaryNameThatWouldNotFit) {
    // A path just short of the limit: it can be opened, but its temporary name cannot be
    // built without cutting it.
    constexpr std::size_t kPathLength = 4093;  // opens; with ".XXXXXX" it would not fit
    constexpr std::size_t kNameMax = 255;
    std::string deep = dir_.Path();
    // Each round adds a slash and 200 letters, until the rest fits into one name of at most 255
    // bytes. A round starts with more than 255 left, so at least 55 remain for the file name.
    while (kPathLength - deep.size() - 1 > kNameMax) {
        deep += "/" + std::string(std::min<std::size_t>(200, kPathLength - deep.size() - 3), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    std::string path = deep + "/" + std::string(kPathLength - deep.size() - 1, 'f');
    ASSERT_EQ(path.size(), kPathLength);
    WriteFile(path, "k=1\n");
    // Proves that the path itself can be opened, so the failure below comes from the temporary
    // name.
    ASSERT_EQ(ReadFile(path), "k=1\n");
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(path), "k=1\n");
}

// Root passes every permission check, so the permission failures run as the user nobody.
class SetKeyValueUnprivileged : public SetKeyValue {
  protected:
    void SetUp() override {
        // Root is needed to change file owners and to switch to the user nobody.
        ASSERT_EQ(geteuid(), 0u) << "these tests drop root to provoke permission failures";
        // Lets nobody reach the files in the directory; otherwise the calls would fail on the path
        // and not at the step under test.
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    }
};

TEST_F(SetKeyValueUnprivileged, AReadOnlyDirectoryKeepsTheOldFile) {
    const std::string content = "keep=1\nk=old\n";
    WriteFile(path_, content);
    ASSERT_EQ(chown(path_.c_str(), kv_test::kNobody, kv_test::kNobody), 0);
    // nobody owns the file and could write it in place, but can't create a temporary file beside
    // it. The call must fail rather than fall back to writing in place.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0555), 0);
    std::string outcome = kv_test::RunAsNobody([&] {
        int set = TLIBCFileSetKeyValue(path_.c_str(), "k", "new", nullptr);
        // Read right after its call, because the next call may set another code.
        int setCode = TLIBCErrGet();
        int replaced = TLIBCFileReplaceSubStr(path_.c_str(), "old", "new");
        int replaceCode = TLIBCErrGet();
        return std::to_string(set) + " " + std::to_string(setCode) + " " +
               std::to_string(replaced) + " " + std::to_string(replaceCode);
    });
    chmod(dir_.Path().c_str(), 0755);
    EXPECT_EQ(outcome,
              "-1 " + std::to_string(ERR_OPEN_FAILED) + " -1 " + std::to_string(ERR_OPEN_FAILED));
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(dir_.Names(), onlyTarget_);
}

TEST_F(SetKeyValueUnprivileged, AnUnreadableFileIsNotTruncatedToOneLine) {
    const std::string content = "keep=1\nk=old\n";
    WriteFile(path_, content);
    ASSERT_EQ(chown(path_.c_str(), kv_test::kNobody, kv_test::kNobody), 0);
    // Opening it for reading fails as it would for a missing file, but for lack of permission.
    // Treating both alike would write a new one-line file and lose the line "keep=1".
    ASSERT_EQ(chmod(path_.c_str(), 0200), 0);  // writable, not readable
    std::string outcome = kv_test::RunAsNobody([&] {
        int set = TLIBCFileSetKeyValue(path_.c_str(), "k", "new", nullptr);
        return std::to_string(set) + " " + std::to_string(TLIBCErrGet());
    });
    EXPECT_EQ(outcome, "-1 " + std::to_string(ERR_OPEN_FAILED));
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(dir_.Names(), onlyTarget_);
}

TEST_F(SetKeyValueUnprivileged, AFileOfAnotherOwnerCannotBeRewritten) {
    // The rewrite cannot hand the new file to the old owner: it fails at that step and the
    // old file stays.
    const std::string content = "k=old\n";
    WriteFile(path_, content);
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);  // owned by root, readable by all
    // As owner of the directory nobody can create the temporary file, and mode 0644 lets it read
    // the old one, so the earlier steps succeed.
    ASSERT_EQ(chown(dir_.Path().c_str(), kv_test::kNobody, kv_test::kNobody), 0);
    std::string outcome = kv_test::RunAsNobody([&] {
        int set = TLIBCFileSetKeyValue(path_.c_str(), "k", "new", nullptr);
        return std::to_string(set) + " " + std::to_string(TLIBCErrGet());
    });
    // ERR_WRITE_FAILED, not ERR_OPEN_FAILED as in the two tests above, shows that the call got
    // past opening the files.
    EXPECT_EQ(outcome, "-1 " + std::to_string(ERR_WRITE_FAILED));
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(dir_.Names(), onlyTarget_);
}

}  // namespace
