// The owner of a pipe stream: its release closes the stream and waits for the child on every
// path, and an explicit close reports the child's status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/owners.h"

namespace {

constexpr char kSh[] = "/bin/sh";

kelo::UniquePipe Start(const char *script) {
    return kelo::UniquePipe(TLIBCProcPopen(kSh, "r", "-c", script, static_cast<char *>(nullptr)));
}

// True when this process has no child left, running or unwaited.
bool NoChildLeft() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(UniquePipe, CloseReportsTheWaitStatus) {
    struct Case {
        const char *name;
        const char *script;
        int status;
    };
    const Case cases[] = {
        {"exit 0", "exit 0", 0},
        {"exit 3", "exit 3", 3 << 8},
        {"killed", "kill -9 $$", SIGKILL},
    };
    for (const auto &c : cases) {
        kelo::UniquePipe pipe = Start(c.script);
        ASSERT_TRUE(pipe) << c.name;
        EXPECT_EQ(pipe.close(), c.status) << c.name;
        EXPECT_FALSE(pipe) << c.name;
        // Closed once: a second close has no child to report on.
        EXPECT_EQ(pipe.close(), -1) << c.name;
        EXPECT_TRUE(NoChildLeft()) << c.name;
    }
}

TEST(UniquePipe, LeavingTheScopeWaitsForTheChildAndKeepsErrno) {
    {
        kelo::UniquePipe pipe = Start("echo first; echo second");
        ASSERT_TRUE(pipe);
        char line[16];
        ASSERT_NE(TLIBCProcFgets(line, sizeof line, pipe.get()), nullptr);
        EXPECT_STREQ(line, "first\n");
        errno = ENOSPC;  // the failure the caller is about to report
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(NoChildLeft());
}

TEST(UniquePipe, OwnershipMovesAndResetReleasesTheOldChild) {
    kelo::UniquePipe first = Start("exit 4");
    ASSERT_TRUE(first);
    kelo::UniquePipe second(std::move(first));
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    second.reset(TLIBCProcPopen(kSh, "r", "-c", "exit 5", static_cast<char *>(nullptr)));
    ASSERT_TRUE(second);
    first = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(first.close(), 5 << 8);
    EXPECT_TRUE(NoChildLeft());

    FILE *released = Start("exit 6").release();
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(TLIBCProcPclose(released), 6 << 8);
}

}  // namespace
