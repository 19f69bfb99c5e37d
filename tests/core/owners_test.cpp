// The temporary-sibling owner on its own, in a private directory: what is left beside the
// target after each way a writer can end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/owners.h"
#include "key_value_test_util.h"

namespace {

using kelo::TempSibling;
using kv_test::ReadFile;
using kv_test::TempDir;
using kv_test::WriteFile;

TEST(TempSibling, WhatIsLeftBesideTheTarget) {
    // The three endings are a commit that succeeds, an owner destroyed without a commit, and a
    // commit whose rename fails. In each of them the target must be the only name left.
    enum class End { kCommit, kDropped, kRenameFails };
    struct Case {
        const char *name;
        End end;
        // Compared only where Commit is called, so the value in the dropped case has no effect.
        TempSibling::Step step;
        std::vector<std::string> names;
        std::string content;  // of the target afterwards
    };
    const Case cases[] = {
        {"committed", End::kCommit, TempSibling::Step::kDone, {"target"}, "new"},
        {"never committed", End::kDropped, TempSibling::Step::kDone, {"target"}, "old"},
        // A target that is a directory with content cannot be renamed over.
        {"rename refused", End::kRenameFails, TempSibling::Step::kRename, {"target"}, ""},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string target = dir / "target";
        if (c.end == End::kRenameFails) {
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
            WriteFile(target + "/inside", "");
        } else {
            WriteFile(target, "old");
        }
        {
            TempSibling temp;
            ASSERT_TRUE(temp.Create(target.c_str())) << c.name;
            // The two names are the target made above and the temporary file, which shows that
            // Create puts it in the same directory.
            EXPECT_EQ(dir.Names().size(), 2u) << c.name << ": the sibling is beside the target";
            ASSERT_EQ(fputs("new", temp.Stream()), 1) << c.name;
            if (c.end != End::kDropped) {
                EXPECT_EQ(temp.Commit({}), c.step) << c.name;
            }
        }
        EXPECT_EQ(dir.Names(), c.names) << c.name;
        // In the refused case the target is a directory, so there is no content to compare.
        if (c.end != End::kRenameFails) {
            EXPECT_EQ(ReadFile(target), c.content) << c.name;
        }
    }
}

TEST(TempSibling, TheCommittedFileHasTheAskedModeOrStaysPrivate) {
    struct Case {
        const char *name;
        TempSibling::Attributes attributes;
        mode_t mode;
    };
    // Linux can drop the set-group-ID bit when an unprivileged process sets the mode of a file
    // whose group it isn't in; asking for the process's own group lets 02640 survive.
    const Case cases[] = {
        {"no mode asked", {}, 0600},
        {"mode asked", {.mode = 0644}, 0644},
        {"set-group-ID kept", {.owner = std::pair(getuid(), getgid()), .mode = 02640}, 02640},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string target = dir / "target";
        TempSibling temp;
        ASSERT_TRUE(temp.Create(target.c_str())) << c.name;
        ASSERT_EQ(temp.Commit(c.attributes), TempSibling::Step::kDone) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0) << c.name;
        // The mask 07777 removes the file type but keeps the set-ID bits; with 0777 the 02640 case
        // would read as 0640.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
}

TEST(TempSibling, ATargetTooLongForTheNameIsRefused) {
    TempDir dir;
    // The name alone has kPathSize characters, so the full path is too long however short the
    // directory's path is.
    const std::string target = dir.Path() + "/" + std::string(TempSibling::kPathSize, 'x');
    TempSibling temp;
    EXPECT_FALSE(temp.Create(target.c_str()));
    // Checked before the directory is listed, since later calls may change errno.
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
