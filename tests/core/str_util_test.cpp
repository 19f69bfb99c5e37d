/*
 * Runs three string helpers through small tables of inputs: a splitter that cuts a writable buffer
 * through a moving cursor, a tokenizer that appends copies of tokens to a string list, and a
 * trimmer that strips blanks and then one pair of quotes. Table rows feed parameterized tests,
 * where the expected count or length is derived from the expected text. Refusals are checked apart
 * from the tables. Before a call that should fail, the error state is marked, so the code read
 * afterwards must come from that call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "list_test_util.h"

namespace {

using kelotest::Items;
using kelotest::List;
using Strings = std::vector<std::string>;

// ---- TLIBCStrSepNext ----

Strings SepAll(std::string text, const char *delimiters) {
    // The text is taken by value because the splitter writes zeros into the buffer it walks, and a
    // literal could not be written to.
    Strings pieces;
    char *cursor = text.data();
    // A piece points into the local text, so it is copied into a string before the buffer goes
    // away on return.
    while (char *piece = TLIBCStrSepNext(&cursor, delimiters)) {
        pieces.emplace_back(piece);
    }
    EXPECT_EQ(cursor, nullptr) << "the cursor ends absent";
    EXPECT_EQ(TLIBCStrSepNext(&cursor, delimiters), nullptr) << "nothing after the end";
    return pieces;
}

// Runs of delimiters count as one cut and the ends give nothing, so ",,a,,b," yields just a and b.
// With no delimiters at all, the whole text is one piece.
TEST(StrSepNext, SkipsEmptyPiecesAndSplitsAtAnyDelimiter) {
    EXPECT_EQ(SepAll(",,a,,b,", ","), (Strings{"a", "b"}));
    EXPECT_EQ(SepAll("a b\tc", " \t"), (Strings{"a", "b", "c"}));
    EXPECT_EQ(SepAll("", ","), Strings{});
    EXPECT_EQ(SepAll(",,,", ","), Strings{});
    EXPECT_EQ(SepAll("whole", ""), Strings{"whole"});
}

TEST(StrSepNext, OverwritesDelimitersInPlace) {
    char text[] = "k=v";
    char *cursor = text;
    EXPECT_EQ(TLIBCStrSepNext(&cursor, "="), text);
    // In "k=v" the delimiter at index 1 becomes the zero that ends "k", and the cursor moves past
    // it to the "v" at index 2.
    EXPECT_EQ(cursor, text + 2);
    EXPECT_EQ(text[1], '\0');
}

TEST(StrSepNext, AbsentArgumentsGiveNull) {
    char text[] = "a";
    char *cursor = text;
    char *none = nullptr;
    EXPECT_EQ(TLIBCStrSepNext(nullptr, ","), nullptr);
    EXPECT_EQ(TLIBCStrSepNext(&none, ","), nullptr);
    EXPECT_EQ(TLIBCStrSepNext(&cursor, nullptr), nullptr);
    EXPECT_EQ(cursor, text) << "a refused call does not move the cursor";
}

// ---- TLIBCStrTok ----

struct TokCase {
    const char *name;
    const char *text;
    const char *delimiters;
    Strings tokens;
};

// GoogleTest finds this overload through the argument's type and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const TokCase &c, std::ostream *os) {
    *os << c.name;
}

class StrTokCases : public testing::TestWithParam<TokCase> {};

TEST_P(StrTokCases, AppendsEveryNonEmptyToken) {
    const TokCase &c = GetParam();
    List list;
    // Copied before the call, since comparing c.text with itself afterwards would prove nothing.
    std::string before = c.text;
    EXPECT_EQ(TLIBCStrTok(c.text, c.delimiters, list.addr()), static_cast<int>(c.tokens.size()));
    EXPECT_EQ(Items(list.get()), c.tokens);
    EXPECT_EQ(before, c.text) << "the caller's text is not split";
}

// The lambda turns the name field into the test's suffix, so names must be unique within the table
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StrTokCases,
    testing::Values(TokCase{"TrailingAndDoubledDelimiters", "a,,b,", ",", {"a", "b"}},
                    TokCase{"OnlyDelimiters", ",,,", ",", {}}, TokCase{"EmptyText", "", ",", {}},
                    TokCase{"SeveralDelimiters", " x\ty  z ", " \t", {"x", "y", "z"}},
                    TokCase{"NoDelimiterInText", "abc", ",", {"abc"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StrTok, AddsToWhatTheListHoldsAndGrowsIt) {
    List list({"first"});
    std::string text;
    Strings expected{"first"};
    for (int i = 0; i < 200; ++i) {
        std::string token = "token-" + std::to_string(i);
        text += token + ";";
        expected.push_back(token);
    }
    // The return value counts the tokens added by this call, 200, and not the 201 items then in
    // the list.
    EXPECT_EQ(TLIBCStrTok(text.c_str(), ";", list.addr()), 200);
    EXPECT_EQ(Items(list.get()), expected);
    // The tokens with their zeros take 1200 + 490 + 200 = 1890 bytes even before their slots, so
    // the smallest block of 512 must have grown.
    EXPECT_GT(list->size, 512);
}

TEST(StrTok, TokensTakeTheirPlaceInASortedList) {
    List list({}, TLIB_SZLIST_SORT_BYTES);
    EXPECT_EQ(TLIBCStrTok("c b a", " ", list.addr()), 3);
    EXPECT_EQ(Items(list.get()), (Strings{"a", "b", "c"}));
}

TEST(StrTok, RefusesMissingArguments) {
    List list;
    TLIBSzList *none = nullptr;
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three would have different types and could not share one initializer list.
    for (auto call : {+[](TLIBSzList **l) { return TLIBCStrTok(nullptr, ",", l); },
                      +[](TLIBSzList **l) { return TLIBCStrTok("a", nullptr, l); },
                      +[](TLIBSzList **) { return TLIBCStrTok("a", ",", nullptr); }}) {
        kelotest::MarkErrorState();
        EXPECT_EQ(call(list.addr()), -1);
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    kelotest::MarkErrorState();
    // The address of a null list is refused just like a null address, which the loop above covers.
    EXPECT_EQ(TLIBCStrTok("a", ",", &none), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(list->count, 0);
}

// ---- TLIBCStrTrimSpace ----

struct TrimCase {
    const char *name;
    const char *text;
    // Its length is also the return value the tests expect.
    const char *trimmed;
};

void PrintTo(const TrimCase &c, std::ostream *os) {
    *os << c.name;
}

class TrimSpaceCases : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceCases, IntoSeparateBuffer) {
    const TrimCase &c = GetParam();
    std::string source = c.text;
    char destination[64];
    // Filling the buffer first means the ending zero must come from the call and cannot be there
    // by chance.
    std::memset(destination, 'X', sizeof destination);
    EXPECT_EQ(TLIBCStrTrimSpace(source.data(), destination),
              static_cast<int>(std::strlen(c.trimmed)));
    EXPECT_STREQ(destination, c.trimmed);
    EXPECT_EQ(source, c.text) << "the source stays";
}

TEST_P(TrimSpaceCases, InPlace) {
    const TrimCase &c = GetParam();
    // A null destination and a destination equal to the source both ask for trimming in place.
    for (bool sameAsSource : {false, true}) {
        std::string source = c.text;
        char *destination = sameAsSource ? source.data() : nullptr;
        EXPECT_EQ(TLIBCStrTrimSpace(source.data(), destination),
                  static_cast<int>(std::strlen(c.trimmed)));
        // Compared as a C string, because the std::string keeps its old length after the trimmed
        // text has been written into its buffer.
        EXPECT_STREQ(source.c_str(), c.trimmed);
    }
}

// Blanks go first, then one surrounding pair of quotes, and what stood inside the quotes is kept:
// QuotedValue loses its outer blanks and quotes but keeps the blanks around "a b". A lone quote
// cannot be both ends of a pair, so it stays.
INSTANTIATE_TEST_SUITE_P(Table, TrimSpaceCases,
                         testing::Values(TrimCase{"BlanksBothEnds", " \t a b \r\n", "a b"},
                                         TrimCase{"NothingToTrim", "ab", "ab"},
                                         TrimCase{"Empty", "", ""},
                                         TrimCase{"AllBlanks", " \t\r\n ", ""},
                                         TrimCase{"TwoQuotesBecomeEmpty", "\"\"", ""},
                                         TrimCase{"SingleQuoteStays", "\"", "\""},
                                         TrimCase{"QuotedValue", "  \" a b \"  ", " a b "},
                                         TrimCase{"OnlyOnePairRemoved", "\"\"x\"\"", "\"x\""},
                                         TrimCase{"QuoteAtOneEndOnly", "\"abc", "\"abc"},
                                         TrimCase{"QuotesInsideKept", "a \"b\" c", "a \"b\" c"},
                                         TrimCase{"VerticalTabIsNoBlank", "\va\v", "\va\v"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StrTrimSpace, RefusesADestinationInsideTheSource) {
    char text[] = "  abc  ";
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(text, "  abc  ") << "nothing written";
    kelotest::MarkErrorState();
    // The text has seven characters, so index 6 is its last blank and still lies inside the
    // source.
    EXPECT_EQ(TLIBCStrTrimSpace(text, text + 6), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(StrTrimSpace, RefusesAnAbsentSource) {
    char destination[4] = "zz";
    kelotest::MarkErrorState();
    EXPECT_EQ(TLIBCStrTrimSpace(nullptr, destination), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(destination, "zz");
}

}  // namespace
