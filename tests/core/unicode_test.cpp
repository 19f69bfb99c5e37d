/*
 * Tests case-insensitive comparison and uppercasing of Unicode text, including letters whose
 * uppercase form has a different length. Tables of named cases feed parameterized tests for the
 * ordinary results, while plain tests cover errors and buffer handling. The UTF-8 calls write into
 * a buffer of fixed size and report the length needed; the UTF-16 call may replace a malloc'ed
 * buffer through the caller's pointer. Failure checks mark the error state, make one call, then
 * read the error code, in that order.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "core/core.h"
#include "list_test_util.h"

namespace {

// ---- TLIBCUnicodeUTF8StrCaseCmp ----

struct CaseCmpCase {
    const char *name;
    const char *a;
    const char *b;
    // Expected result for (a, b): 0 or -1 in this table. Errors return -2, so they cannot be
    // mistaken for an ordering.
    int order;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const CaseCmpCase &c, std::ostream *os) {
    *os << c.name;
}

class CaseCmpCases : public testing::TestWithParam<CaseCmpCase> {};

TEST_P(CaseCmpCases, OrdersIgnoringCase) {
    const CaseCmpCase &c = GetParam();
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.order);
    // Swapping the arguments must flip the sign, so "a" against "B" gives -1 and "B" against "a"
    // gives 1; a 0 stays 0.
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp(c.b, c.a), -c.order) << "the reverse order";
}

// The last argument turns each case name into part of the test name, so names must be unique and
// purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Table, CaseCmpCases,
                         testing::Values(CaseCmpCase{"SharpSMatchesDoubleS", "straße", "STRASSE",
                                                     0},
                                         CaseCmpCase{"CaseIgnored", "Volume1", "VOLUME1", 0},
                                         CaseCmpCase{"LetterOrderAcrossCase", "a", "B", -1},
                                         CaseCmpCase{"GreekIgnoresCase", "σοφία", "ΣΟΦΊΑ", 0},
                                         CaseCmpCase{"AccentsStillCount", "ecole", "ÉCOLE", -1},
                                         CaseCmpCase{"EmptyBeforeText", "", "a", -1},
                                         CaseCmpCase{"BothEmpty", "", "", 0},
                                         CaseCmpCase{"PrefixFirst", "abc", "ABCD", -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UnicodeUTF8StrCaseCmp, ReportsErrorsAsMinusTwo) {
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    // The byte 0xFF never occurs in valid UTF-8. It sits in the second argument here and the cut
    // sequence below in the first, so both sides are covered.
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp("ok", "bad \xff byte"), -2);
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrCaseCmp("\xc3", "ok"), -2) << "a cut two-byte sequence";
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
}

TEST(UnicodeOpenCollator, OpensOnceAndKeepsIt) {
    UCollator *first = TLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    // The same pointer comes back on the second call, so the test does not close it.
    EXPECT_EQ(TLIBCUnicodeOpenCollator(), first);
}

// ---- TLIBCUnicodeUTF8StrUpper ----

struct UpperCase {
    const char *name;
    const char *source;
    // Expected text; its strlen is also the expected return value, counted in bytes without the
    // terminator.
    const char *upper;
};

void PrintTo(const UpperCase &c, std::ostream *os) {
    *os << c.name;
}

class UTF8UpperCases : public testing::TestWithParam<UpperCase> {};

TEST_P(UTF8UpperCases, FitsExactlyWithOneByteToSpare) {
    const UpperCase &c = GetParam();
    const int length = static_cast<int>(std::strlen(c.upper));
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper(c.source, nullptr, 0), length) << "size 0 measures";

    // The X filler leaves no early terminator, so the comparison below passes only if the call
    // writes its own.
    std::string fits(length + 1, 'X');
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper(c.source, fits.data(), length + 1), length);
    EXPECT_STREQ(fits.c_str(), c.upper);

    // One byte short: "STRASSE" gets 7 bytes but needs 8. The call still returns 7, so a caller
    // detects the shortfall by a result that is not below the size. The empty case is skipped
    // because its size would be 0, which only measures.
    if (length > 0) {
        std::string tight(length, 'X');
        EXPECT_EQ(TLIBCUnicodeUTF8StrUpper(c.source, tight.data(), length), length);
        EXPECT_EQ(tight[0], '\0') << "too small: empty, never cut";
    }
}

// Byte lengths change both ways: the ligature case shrinks from 5 bytes to 4, and U+0390 grows
// from 2 to 6.
INSTANTIATE_TEST_SUITE_P(
    Table, UTF8UpperCases,
    testing::Values(UpperCase{"Ascii", "volume1", "VOLUME1"},
                    UpperCase{"SharpSExpands", "straße", "STRASSE"},
                    UpperCase{"LigatureExpands", "\xef\xac\x81le", "FILE"},
                    // U+0390 maps to three code points: exactly fills the first buffer...
                    UpperCase{"ThreeCodePoints", "\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},
                    // ...and twice of it outgrows it, so the buffer is reallocated.
                    UpperCase{"OutgrowsFirstBuffer", "\xce\x90\xce\x90",
                              "\xce\x99\xcc\x88\xcc\x81\xce\x99\xcc\x88\xcc\x81"},
                    UpperCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UnicodeUTF8StrUpper, SharpSNeedsEightBytes) {
    char destination[8] = "XXXXXXX";
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper("straße", destination, 7), 7);
    EXPECT_STREQ(destination, "");
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper("straße", destination, 8), 7);
    EXPECT_STREQ(destination, "STRASSE");
}

TEST(UnicodeUTF8StrUpper, FailuresLeaveTheBufferAlone) {
    char destination[8] = "keep";
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper("bad \xff", destination, sizeof destination), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
    EXPECT_STREQ(destination, "keep");

    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper(nullptr, destination, sizeof destination), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    // A negative size is refused, unlike 0, and a null destination is accepted only with size 0.
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper("a", destination, -1), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF8StrUpper("a", nullptr, 4), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(destination, "keep");
}

// ---- TLIBCUnicodeUTF16StrUpper ----

struct UCharDeleter {
    // The buffers come from malloc, so they must go back through free, not delete.
    void operator()(UChar *p) const { std::free(p); }
};

// Converts a terminated UTF-8 literal. The result must fit in 64 units, since a failed conversion
// is reported but does not stop the function.
std::u16string Utf16(const char *utf8) {
    UChar buffer[64];
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, 64, &length, utf8, -1, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    return std::u16string(buffer, length);
}

TEST(UnicodeUTF16StrUpper, GrowsASmallBufferThroughThePointer) {
    std::u16string source = Utf16("straße");
    // "STRASSE" takes 7 units plus a terminator, so 1, 6 and 7 are too small, 8 fits exactly and
    // 20 leaves room.
    for (int capacity : {1, 6, 7, 8, 20}) {
        auto *buffer = static_cast<UChar *>(std::malloc(capacity * sizeof(UChar)));
        UChar *given = buffer;
        int length = TLIBCUnicodeUTF16StrUpper(source.c_str(), &buffer, capacity);
        // Ownership is taken only after the call, because growing may have replaced the pointer
        // and the old one must not be freed again.
        std::unique_ptr<UChar, UCharDeleter> owner(buffer);
        EXPECT_EQ(length, 7) << "capacity " << capacity;
        EXPECT_EQ(std::u16string(buffer), u"STRASSE") << "terminated, capacity " << capacity;
        if (capacity > 7) {
            EXPECT_EQ(buffer, given) << "a large enough buffer is used as it is";
        }
    }
}

TEST(UnicodeUTF16StrUpper, RefusesBadArguments) {
    UChar *buffer = static_cast<UChar *>(std::malloc(8 * sizeof(UChar)));
    // Here the owner can be set up first, as refused calls must leave the pointer unchanged; the
    // last check confirms it.
    std::unique_ptr<UChar, UCharDeleter> owner(buffer);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF16StrUpper(u"a", &buffer, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF16StrUpper(nullptr, &buffer, 8), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCUnicodeUTF16StrUpper(u"a", nullptr, 8), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(buffer, owner.get()) << "a refused call does not reallocate";
}

}  // namespace
