/*
 * Tests the record of the last failure, which each thread has for itself, and the function that
 * appends messages to a log file. Tests that expect a certain error code first plant a known state
 * with TLIBCErrSet, so that a code left over from an earlier call cannot pass for the result. Log
 * files go into a temporary directory that is removed with its TempDir object.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/core.h"

namespace {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "core-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why the template is a writable string and is
        // stored only after the call.
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory " + tmpl);
        }
        path_ = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ErrorState, KeepsTheLastFailureAcrossSuccessfulCalls) {
    TempDir dir;
    TLIBCErrSet(ERR_KEY_NOT_FOUND, "file_get_key_value", 42);
    ASSERT_EQ(TLIBCErrorLogSet((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(TLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(TLIBCErrGetFile(), "file_get_key_value");
    EXPECT_EQ(TLIBCErrGetLine(), 42);
}

TEST(ErrorState, IsPerThread) {
    TLIBCErrSet(ERR_OPEN_FAILED, "here", 1);
    // The thread must overwrite this -1, so a 0 afterwards shows that it ran and started without
    // an error.
    int seen = -1;
    std::thread([&] { seen = TLIBCErrGet(); }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
}

TEST(ErrorLogSet, AppendsWithOneNewlineAndCreatesTheFile) {
    TempDir dir;
    std::string log = dir / "update.log";
    ASSERT_EQ(TLIBCErrorLogSet(log.c_str(), "first"), 0);
    ASSERT_EQ(TLIBCErrorLogSet(log.c_str(), "second\n"), 0);
    ASSERT_EQ(TLIBCErrorLogSet(log.c_str(), ""), 0);
    // A newline is added even after a message that ends in one: "second\n" gives two, and the
    // empty message gives one more.
    EXPECT_EQ(Slurp(log), "first\nsecond\n\n\n");
}

TEST(ErrorLogSet, ReportsBadArgumentsAndUnopenablePaths) {
    TempDir dir;
    struct Case {
        const char *name;
        const char *path;
        const char *message;
        int code;
    };
    std::string missingDir = dir / "no/such/dir/log";
    // The operator adds a slash and an empty name, so this is the directory itself.
    std::string isDir = dir / "";
    const Case cases[] = {
        {"null path", nullptr, "x", ERR_BAD_PARAMETERS},
        {"null message", "/dev/null", nullptr, ERR_BAD_PARAMETERS},
        {"missing directory", missingDir.c_str(), "x", ERR_OPEN_FAILED},
        {"path is a directory", isDir.c_str(), "x", ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        TLIBCErrSet(0, "", 0);
        EXPECT_EQ(TLIBCErrorLogSet(c.path, c.message), -1) << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
        EXPECT_STREQ(TLIBCErrGetFile(), "error_log_set") << c.name;
        EXPECT_GT(TLIBCErrGetLine(), 0) << c.name;
    }
}

TEST(ErrorLogSet, ReportsAWriteThatFails) {
    // /dev/full accepts the open and fails every write that reaches it.
    TLIBCErrSet(0, "", 0);
    std::string big(1 << 16, 'x');  // larger than the stream buffer, so the write itself fails
    EXPECT_EQ(TLIBCErrorLogSet("/dev/full", big.c_str()), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_WRITE_FAILED);
}

}  // namespace
