// The reader and the one line grammar that every configuration and status file shares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.h"
#include "key_value_test_util.h"

namespace {

using kv_test::TempDir;
using kv_test::WriteFile;

// One file content and the key looked up in it. A positive result counts the terminating zero, so
// "a b" gives 4 and an empty value gives 1; 0 stands for a key that is absent or has no value.
struct ReadCase {
    const char *name;
    std::string content;
    const char *key;
    int result;         // of TLIBCFileGetKeyValue with a roomy buffer and flags 0
    const char *value;  // expected buffer content when result > 0
};

class GetKeyValue : public ::testing::Test {
  protected:
    TempDir dir_;
    // Built from dir_, so the order of these two members matters.
    std::string path_ = dir_ / "keloinfo.conf";
};

TEST_F(GetKeyValue, FollowsTheLineGrammar) {
    // Nothing at all after the equals sign means no value and a result of 0, while blanks or a
    // pair of quotes there make an empty value and a result of 1. Of two enclosing pairs of quotes
    // only the outer one goes: the a keeps its inner pair, and three characters plus the zero give
    // 4.
    const ReadCase cases[] = {
        {"blanks around the equals sign and after the quote", "key = \"a b\" \n", "key", 4, "a b"},
        {"two quotes are an empty value", "key=\"\"\n", "key", 1, ""},
        {"only blanks are an empty value", "key=  \t \n", "key", 1, ""},
        {"equals sign and nothing else has no value", "key=\n", "key", 0, nullptr},
        {"same at the end of a file without line break", "key=", "key", 0, nullptr},
        {"a line holding only the key has no value", "key\n", "key", 0, nullptr},
        {"further equals signs belong to the value", "key=a=b\n", "key", 4, "a=b"},
        {"leading equals signs are skipped", "==key=v\n", "key", 2, "v"},
        {"hash in column 0 is a comment", "#key=1\n", "#key", 0, nullptr},
        {"semicolon in column 0 is a comment", ";key=1\n", ";key", 0, nullptr},
        {"an indented hash starts a key", " #key=1\n", "#key", 2, "1"},
        {"a quoted key is found without its quotes", "\"key\" = 5\n", "key", 2, "5"},
        {"the first of two occurrences wins", "k=1\nk=2\n", "k", 2, "1"},
        {"an occurrence without value ends the search", "k\nk=2\n", "k", 0, nullptr},
        {"CR LF line ends read the same", "a=1\r\nk=v\r\n", "k", 2, "v"},
        {"quotes inside the value stay", "k=a\"b\"c\n", "k", 6, "a\"b\"c"},
        {"one quote alone stays", "k=\"a\n", "k", 3, "\"a"},
        {"only one enclosing pair goes", "k=\"\"a\"\"\n", "k", 4, "\"a\""},
        {"keys are case-sensitive", "K=v\n", "k", 0, nullptr},
        {"sections do not hide keys", "[one]\nx=1\n[two]\nk=v\n", "k", 2, "v"},
        {"last line without line break", "a=1\nk=v", "k", 2, "v"},
        {"a prefix of a key is another key", "key2=v\n", "key", 0, nullptr},
        {"empty file", "", "k", 0, nullptr},
    };
    for (const ReadCase &c : cases) {
        WriteFile(path_, c.content);
        char buffer[64];
        // The filling shows whether the call wrote anything: after a result of 0 the first byte
        // must still be '@'.
        std::memset(buffer, '@', sizeof buffer);
        TLIBCErrSet(0, "", 0);
        int result = TLIBCFileGetKeyValue(path_.c_str(), c.key, buffer, sizeof buffer, 0);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result > 0) {
            EXPECT_STREQ(buffer, c.value) << c.name;
        } else {
            // An absent key and a key without a value report the same error, so a caller cannot
            // tell them apart by the code.
            EXPECT_EQ(TLIBCErrGet(), ERR_KEY_NOT_FOUND) << c.name;
            EXPECT_STREQ(TLIBCErrGetFile(), "file_get_key_value") << c.name;
            EXPECT_EQ(buffer[0], '@') << c.name << ": the buffer is never cleared";
        }
    }
}

// A carriage return before the line break is part of the line end, not of the value: every
// line reads the same with either line end, for the first and for the last occurrence.
TEST_F(GetKeyValue, CrLfLinesReadAsLfLines) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;  // joined with the line end, which also ends the last
        int flags;
        int result;
        const char *value;  // expected buffer content when result > 0
    };
    // The last two cases show how the flag changes the search. Without it, "k=" ends the search
    // before "k=2" is seen; with TLIB_KV_GET_LAST, the "k=" after "k=1" is passed over and the
    // result is 2, for "1" and its zero.
    const Case cases[] = {
        {"equals sign and nothing else has no value", {"k="}, 0, 0, nullptr},
        {"a line holding only the key has no value", {"k"}, 0, 0, nullptr},
        {"only blanks are an empty value", {"k= "}, 0, 1, ""},
        {"two quotes are an empty value", {"k=\"\""}, 0, 1, ""},
        {"a value", {"k = \"a b\" "}, 0, 4, "a b"},
        {"an occurrence without value ends the search", {"k=", "k=2"}, 0, 0, nullptr},
        {"a later occurrence without value hides nothing", {"k=1", "k="}, TLIB_KV_GET_LAST, 2, "1"},
    };
    // A last line without its line break, cut after the CR or before it.
    for (const std::string content : {"k=\r", "k="}) {
        WriteFile(path_, content);
        char buffer[8] = "@";
        // The two contents differ only in length, 3 bytes and 2, so the size printed on failure
        // tells which one it was.
        EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "k", buffer, sizeof buffer, 0), 0)
            << content.size();
        EXPECT_STREQ(buffer, "@");
    }
    for (const auto &c : cases) {
        for (const std::string lineEnd : {"\n", "\r\n"}) {
            const std::string name = std::string(c.name) + (lineEnd == "\n" ? " (LF)" : " (CR LF)");
            std::string content;
            for (const auto &line : c.lines) {
                content += line + lineEnd;
            }
            WriteFile(path_, content);
            char buffer[64];
            std::memset(buffer, '@', sizeof buffer);
            EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "k", buffer, sizeof buffer, c.flags),
                      c.result)
                << name;
            if (c.result > 0) {
                EXPECT_STREQ(buffer, c.value) << name;
            } else {
                EXPECT_EQ(buffer[0], '@') << name;
                // Absent, so the caller's default answers.
                EXPECT_EQ(TLIBCFileCheckKeyValue(path_.c_str(), "k", "yes", 7), 7) << name;
            }
        }
    }
}

TEST_F(GetKeyValue, NeverCutsAValueToTheBuffer) {
    WriteFile(path_, "buildnumber=123456789\n");
    char buffer[16];
    std::memset(buffer, '@', sizeof buffer);
    // The nine digits need ten bytes with their zero, so a size of 9 fails by one byte. The buffer
    // must then be untouched as a whole, not just lack a terminated value.
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "buildnumber", buffer, 9, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '@'));

    // Ten bytes fit exactly: the zero lands in buffer[9], which leaves buffer[10] as the first
    // byte that must not change.
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "buildnumber", buffer, 10, 0), 10);
    EXPECT_STREQ(buffer, "123456789");
    EXPECT_EQ(buffer[10], '@') << "nothing written past the terminating zero";

    // Without a buffer the call only measures; a buffer of size 0 is too small.
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "buildnumber", nullptr, 0, 0), 10);
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "buildnumber", buffer, 0, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
}

TEST_F(GetKeyValue, ReadsLinesOfAnyLength) {
    std::string value(100000, 'x');
    WriteFile(path_, "a=1\nbig=" + value + "\nb=2\n");
    // One byte more than the value, for the terminating zero; the expected result is therefore
    // 100001.
    std::string buffer(value.size() + 1, '\0');
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "big", buffer.data(),
                                   static_cast<int>(buffer.size()), 0),
              static_cast<int>(buffer.size()));
    EXPECT_EQ(buffer.c_str(), value);
    char small[4] = {};
    // Finding the key behind the long line shows that the line was read as one, without its
    // remainder upsetting the lines after it.
    EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "b", small, sizeof small, 0), 2);
    EXPECT_STREQ(small, "2");
}

// With TLIB_KV_GET_LAST the result always describes what the buffer holds: the last
// occurrence that has a value.
TEST_F(GetKeyValue, LastOccurrenceFlag) {
    struct Case {
        const char *name;
        std::string content;
        int size;
        int result;
        const char *value;
    };
    // A size of 3 holds two characters and the zero, so "ok" fits and "toolongvalue" does not. A
    // value that is too long does no harm when a later one replaces it, but as the last value it
    // fails the call: the earlier "ok" is not handed out in its place.
    const Case cases[] = {
        {"later occurrence overwrites", "k=1\nk=22\n", 8, 3, "22"},
        {"a bare key line before does not stop the copy", "k\nk=abc\n", 8, 4, "abc"},
        {"a bare key line after keeps the value", "k=abc\nk\n", 8, 4, "abc"},
        {"an earlier value too long for the buffer", "k=toolongvalue\nk=ok\n", 3, 3, "ok"},
        {"the last value too long fails", "k=ok\nk=toolongvalue\n", 3, -1, nullptr},
    };
    for (const Case &c : cases) {
        WriteFile(path_, c.content);
        char buffer[8] = {};
        EXPECT_EQ(TLIBCFileGetKeyValue(path_.c_str(), "k", buffer, c.size, TLIB_KV_GET_LAST),
                  c.result)
            << c.name;
        if (c.result > 0) {
            EXPECT_STREQ(buffer, c.value) << c.name;
        }
    }
}

TEST_F(GetKeyValue, RefusesBadArgumentsAndUnreadableFiles) {
    // The key is there with a value that fits, so the cases with bad arguments can fail only
    // because of their arguments.
    WriteFile(path_, "k=v\n");
    char buffer[8];
    std::string missing = dir_ / "missing";
    struct Case {
        const char *name;
        const char *path;
        const char *key;
        char *buffer;
        int size;
        int flags;
        int code;
    };
    const Case cases[] = {
        {"null path", nullptr, "k", buffer, 8, 0, ERR_BAD_PARAMETERS},
        {"null key", path_.c_str(), nullptr, buffer, 8, 0, ERR_BAD_PARAMETERS},
        {"null buffer with a size", path_.c_str(), "k", nullptr, 8, 0, ERR_BAD_PARAMETERS},
        {"negative flags", path_.c_str(), "k", buffer, 8, -1, ERR_BAD_PARAMETERS},
        {"missing file", missing.c_str(), "k", buffer, 8, 0, ERR_OPEN_FAILED},
        // A directory opens but cannot be read: not proof that the key is absent.
        {"directory", dir_.Path().c_str(), "k", buffer, 8, 0, ERR_READ_FAILED},
    };
    for (const Case &c : cases) {
        // Cleared for each case, as several expect the same code and would otherwise pass on the
        // one left by the case before.
        TLIBCErrSet(0, "", 0);
        EXPECT_EQ(TLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1) << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
    }
}

// The match writes into the line it is given, so the tests pass arrays and not literals. In the
// first line the equals sign at index 6 becomes a zero: the key text ends there, and the value
// starts at index 7 with its blank and line break still in place.
TEST(LineKeyMatch, SplitsTheCallersCopyAtTheKey) {
    char line[] = "  key = value\n";
    EXPECT_EQ(TLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "  key ") << "the copy holds the line's own key text";
    EXPECT_STREQ(line + 7, " value\n");

    char leading[] = "==k=v";
    EXPECT_EQ(TLIBCFileLineKeyMatch(leading, "k"), 1);
    // Compared over all five bytes, because a C string comparison would stop at the first zero.
    // Both leading equals signs and the one after the key have become zeros.
    EXPECT_EQ(std::string(leading, 5), std::string("\0\0k\0v", 5));

    // A match speaks only of the key: a line without an equals sign returns 1 as well.
    char bare[] = "key\n";
    EXPECT_EQ(TLIBCFileLineKeyMatch(bare, "key"), 1);
    char other[] = "keys=1";
    EXPECT_EQ(TLIBCFileLineKeyMatch(other, "key"), 0);
    char comment[] = "#key=1";
    EXPECT_EQ(TLIBCFileLineKeyMatch(comment, "#key"), 0);
    // A line of equals signs alone holds no key, so not even the empty key matches it.
    char onlyEquals[] = "===";
    EXPECT_EQ(TLIBCFileLineKeyMatch(onlyEquals, ""), 0);

    TLIBCErrSet(0, "", 0);
    // A null line returns the same 0 as a line with another key; the error state is what tells
    // them apart.
    EXPECT_EQ(TLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// The answer is 1 for an equal value, 0 for a different one and the caller's default when the key
// has no value. The defaults passed here differ from the answer expected of a comparison, so a
// default returned by mistake is noticed.
TEST(CheckKeyValue, ComparesIgnoringAsciiCaseAndFallsBackWhenAbsent) {
    TempDir dir;
    std::string path = dir / "keloinfo.conf";
    WriteFile(path, "support_emmc_boot=\"YES\"\nempty=\"\"\nbare\nsharp=STRASSE\n");
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "support_emmc_boot", "yes", 0), 1);
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "support_emmc_boot", "no", 1), 0);
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "support_emmc_boot", "yess", 1), 0);
    // An empty value is still a value and equals "", whereas the bare key on the next line has
    // none and gets the default 7.
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "empty", "", 7), 1);
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "bare", "", 7), 7);
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "absent", "yes", 7), 7);
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "absent", "yes", -3), -3);
    // Only ASCII letters fold: no Unicode mapping behind the caller's back.
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "sharp", "straße", 7), 0);

    TLIBCErrSet(0, "", 0);
    // Bad arguments give 0 and not the default 7, so to the caller they look like a value that
    // differs.
    EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), nullptr, "yes", 7), 0);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace

namespace {

// Where no directory can be made ("/proc" takes none), the test fails rather than lay its
// files under "/".
TEST(TempDirOfTheTests, FailsWhenNoDirectoryCanBeMade) {
    const char *old = getenv("TMPDIR");
    // Copied before setenv, which may invalidate the string that getenv returned; after that, old
    // is only tested for null.
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", "/proc", 1);
    try {
        TempDir dir;
        ADD_FAILURE() << "made " << dir.Path();
    } catch (const std::runtime_error &e) {
        // The path in the message shows that the directory was attempted under the TMPDIR set
        // above.
        EXPECT_NE(std::string(e.what()).find("cannot make a temporary directory /proc/"),
                  std::string::npos)
            << e.what();
    }
    // A variable that was not set before is removed again, not left empty, so later tests in this
    // process find the environment as it was.
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

}  // namespace
