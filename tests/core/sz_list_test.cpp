/*
 * Examines a string list kept in one block, where a header is followed by slots that point to
 * strings, and the string bytes are handed out from the end of the block downwards. The free count
 * covers what lies between the two, so most layout checks are sums of slots and string lengths.
 * Calls that may enlarge the block take the address of the list pointer, the others take the list.
 * The sort mode decides how inserts and finds work: unsorted lists go by index and are scanned,
 * sorted ones choose the place themselves and refuse a find that goes by the other order. Error
 * codes are read after marking the error state, which also shows when a call reports nothing.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "list_test_util.h"

namespace {

using kelotest::ExpectConsistent;
using kelotest::Items;
using kelotest::List;
using kelotest::MarkErrorState;
using Strings = std::vector<std::string>;

// The bytes in front of the first slot. The free-byte checks are built from this and the slot size
// rather than from fixed numbers.
constexpr int kHeader = static_cast<int>(offsetof(TLIBSzList, items));
constexpr int kSlot = static_cast<int>(sizeof(char *));

// ---- allocation, layout and growth ----

TEST(SzListAlloc, TakesAtLeastTheMinimumSize) {
    // Anything below 512, even a negative capacity, gives 512, and 1000 is used as it is without
    // rounding up.
    for (auto [capacity, size] : {std::pair{0, 512}, {-7, 512}, {511, 512}, {1000, 1000}}) {
        List list(capacity);
        ASSERT_NE(list.get(), nullptr);
        EXPECT_EQ(list->size, size) << capacity;
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->freeBytes, size - kHeader);
        EXPECT_EQ(list->sortMode, TLIB_SZLIST_UNSORTED);
        // The string area is still empty, so its lower edge is the end of the block.
        EXPECT_EQ(list->top, reinterpret_cast<char *>(list.get()) + size);
        ExpectConsistent(list.get());
    }
}

TEST(SzListInsert, FirstStringEndsOnTheSharedEmptyString) {
    List list;
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "abc"), 0);
    // The zero that ends the first string doubles as the list's empty string, so no extra byte is
    // spent: "abc" costs 4 bytes and a slot.
    EXPECT_EQ(list->items[0] + 3, list->empty);
    EXPECT_EQ(list->freeBytes, 512 - kHeader - 4 - kSlot);
    ExpectConsistent(list.get());
}

struct GrowthCase {
    const char *name;
    size_t length;
    int size;
};

void PrintTo(const GrowthCase &c, std::ostream *os) {
    *os << c.name;
}

class SzListGrowth : public testing::TestWithParam<GrowthCase> {};

// The string with its zero and slot is measured against the free bytes: 471 + 1 + 8 = 480 just
// fits, and one more character doubles the block to 1024. For 1000 characters 1009 bytes are
// needed, but 1024 leaves 992 after the header, so it doubles again to 2048.
TEST_P(SzListGrowth, DoublesUntilTheStringFits) {
    const GrowthCase &c = GetParam();
    List list;
    std::string text(c.length, 'q');
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), text.c_str()), 0);
    EXPECT_EQ(list->size, c.size);
    EXPECT_EQ(TLIBCSzListGet(list.get(), 0), text);
    ExpectConsistent(list.get());
}

// 512 bytes leave 480 after the header: a string needs its length, its zero and one slot.
INSTANTIATE_TEST_SUITE_P(Table, SzListGrowth,
                         testing::Values(GrowthCase{"FillsExactly", 480 - 1 - 8, 512},
                                         GrowthCase{"OneByteTooMany", 480 - 8, 1024},
                                         GrowthCase{"SixHundredOnce", 600, 1024},
                                         GrowthCase{"ThousandTwice", 1000, 2048}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SzListExpand, DropsRemovedStringsAndKeepsItemsGapsAndMode) {
    List list;
    // Inserting at index 2 of an empty list creates the two gaps that the growth has to carry
    // over.
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 2, "two"), 2);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "dead"), 3);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "four"), 4);
    ASSERT_NE(TLIBCSzListRemove(list.get(), 3), nullptr);
    list->sortMode = TLIB_SZLIST_SORT_BYTES;  // carried over as it is

    // The call takes the list itself and not its address, so the caller has to store the result in
    // the owner. Checking for null first leaves the owner with its old list if the growth fails.
    TLIBSzList *grown = TLIBCSzListExpand(list.get());
    ASSERT_NE(grown, nullptr);
    *list.addr() = grown;
    EXPECT_EQ(list->size, 1024);
    EXPECT_EQ(Items(list.get()), (Strings{"<gap>", "<gap>", "two", "four"}));
    EXPECT_EQ(list->sortMode, TLIB_SZLIST_SORT_BYTES);
    // Four slots remain, two of them gaps, along with 4 bytes for "two" and 5 for "four".
    EXPECT_EQ(list->freeBytes, 1024 - kHeader - 4 * kSlot - 4 - 5) << "no room for \"dead\"";
    ExpectConsistent(list.get());
}

// The first item uses 409 of the 480 bytes, so appending it again must grow the block while the
// text argument points into the old one. The text has to be copied before that block is given up.
TEST(SzListInsert, AnItemOfTheListItselfSurvivesTheGrowth) {
    List list;
    std::string big(400, 'b');
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), big.c_str()), 0);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), TLIBCSzListGet(list.get(), 0)), 1);
    EXPECT_EQ(list->size, 1024);
    EXPECT_EQ(Items(list.get()), (Strings{big, big}));
}

// ---- insert, gaps, removal ----

TEST(SzListInsert, PastTheEndFillsTheGapWithEmptyItems) {
    List list;
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 3, "x"), 3);
    EXPECT_EQ(Items(list.get()), (Strings{"<gap>", "<gap>", "<gap>", "x"}));
    EXPECT_STREQ(TLIBCSzListGet(list.get(), 1), "");
    // A gap costs a slot but no string bytes, which makes four slots and the 2 bytes of "x".
    EXPECT_EQ(list->freeBytes, 512 - kHeader - 4 * kSlot - 2);
    EXPECT_EQ(TLIBCSzListFind(list.get(), ""), -1) << "gaps are not found";
    EXPECT_EQ(TLIBCSzListFind(list.get(), "x"), 3);
    ExpectConsistent(list.get());
}

TEST(SzListInsert, InTheMiddleShiftsTheRest) {
    List list({"a", "c"});
    EXPECT_EQ(TLIBCSzListInsert(list.addr(), 1, "b"), 1);
    EXPECT_EQ(TLIBCSzListPrepend(list.addr(), "0"), 0);
    // The return value is the index the string got: four items were there before, so the last one
    // is 4.
    EXPECT_EQ(TLIBCSzListAppend(list.addr(), "d"), 4);
    EXPECT_EQ(Items(list.get()), (Strings{"0", "a", "b", "c", "d"}));
    ExpectConsistent(list.get());
}

TEST(SzListInsert, RefusesBadArguments) {
    List list({"a"});
    TLIBSzList *none = nullptr;
    struct Call {
        const char *name;
        TLIBSzList **list;
        int index;
        const char *text;
    };
    // The error state is marked again for each call, and the call's name goes into the message,
    // because one loop runs all four.
    for (const Call &call :
         {Call{"NoPointer", nullptr, 0, "x"}, Call{"NoList", &none, 0, "x"},
          Call{"NoText", list.addr(), 0, nullptr}, Call{"NegativeIndex", list.addr(), -1, "x"}}) {
        MarkErrorState();
        EXPECT_EQ(TLIBCSzListInsert(call.list, call.index, call.text), -1) << call.name;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS) << call.name;
    }
    EXPECT_EQ(Items(list.get()), Strings{"a"});
}

// Index INT_MAX would need 2^31 slots, which is 16 GiB with 8-byte pointers. The request must fail
// before anything changes, so both the pointer and the items are compared.
TEST(SzListInsert, AnIndexNoBlockCanHoldIsOutOfMemoryAndKeepsTheList) {
    List list({"a"});
    TLIBSzList *before = list.get();
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListInsert(list.addr(), INT_MAX, "x"), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(Items(list.get()), Strings{"a"});
}

TEST(SzListRemove, KeepsTheStringUntilTheListExpands) {
    List list({"keep", "gone"});
    const char *gone = TLIBCSzListRemove(list.get(), 1);
    ASSERT_NE(gone, nullptr);
    EXPECT_STREQ(gone, "gone");
    // The bytes of both strings are still counted as used, 5 each, although one slot is left.
    EXPECT_EQ(list->freeBytes, 512 - kHeader - kSlot - 5 - 5) << "only the slot comes back";

    // "new!" is as long as "gone", so it would fit exactly in the old place if removed bytes were
    // reused.
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "new!"), 1);
    EXPECT_STREQ(gone, "gone") << "the removed bytes are not reused";
    // New strings are placed below the earlier ones, so the address is lower.
    EXPECT_LT(list->items[1], gone);
    ExpectConsistent(list.get());
}

TEST(SzListRemove, HeadTailAndRefusals) {
    List list({"a", "b", "c"});
    EXPECT_STREQ(TLIBCSzListRemoveHead(list.get()), "a");
    EXPECT_STREQ(TLIBCSzListRemoveTail(list.get()), "c");
    EXPECT_EQ(Items(list.get()), Strings{"b"});
    // One item is left here, so index 1 equals the count and is just past the end.
    for (int index : {-1, 1}) {
        MarkErrorState();
        EXPECT_EQ(TLIBCSzListRemove(list.get(), index), nullptr) << index;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_STREQ(TLIBCSzListRemoveTail(list.get()), "b");
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListRemoveHead(list.get()), nullptr) << "empty list";
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListRemoveTail(nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    ExpectConsistent(list.get());
}

// The index equal to the count is refused as well, whereas an insert accepts it as the place to
// append.
TEST(SzListGet, RefusesIndexesOutsideTheItems) {
    List list({"a"});
    for (int index : {-1, 1}) {
        MarkErrorState();
        EXPECT_EQ(TLIBCSzListGet(list.get(), index), nullptr) << index;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(SzListClear, EmptiesButKeepsSizeAndMode) {
    List list({"b", "a"}, TLIB_SZLIST_SORT_BYTES);
    std::string big(700, 'x');
    // The 700 characters force the block to 1024, which lets the test tell keeping the size from
    // falling back to 512.
    ASSERT_GE(TLIBCSzListAppend(list.addr(), big.c_str()), 0);
    TLIBCSzListClear(list.get());
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->size, 1024);
    EXPECT_EQ(list->freeBytes, 1024 - kHeader);
    EXPECT_EQ(list->sortMode, TLIB_SZLIST_SORT_BYTES);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "z"), 0);
    // After clearing, the next string again supplies the shared empty string with its own zero, as
    // in a new list.
    EXPECT_EQ(list->items[0] + 1, list->empty);
    ExpectConsistent(list.get());
}

// The two inserts leave gaps at 0 and 2. The return value is the number of gaps removed, each of
// which gives back one slot, and a second run finds none.
TEST(SzListCompact, RemovesGapsKeepingOrder) {
    List list;
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 1, "a"), 1);
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 3, "b"), 3);
    int freeBefore = list->freeBytes;
    EXPECT_EQ(TLIBCSzListCompact(list.get()), 2);
    EXPECT_EQ(Items(list.get()), (Strings{"a", "b"}));
    EXPECT_EQ(list->freeBytes, freeBefore + 2 * kSlot);
    EXPECT_EQ(TLIBCSzListCompact(list.get()), 0);
    ExpectConsistent(list.get());
}

// ---- sorted lists ----

TEST(SzListInsert, ASortedListIgnoresTheIndex) {
    List list({"b", "d"}, TLIB_SZLIST_SORT_BYTES);
    EXPECT_EQ(TLIBCSzListInsert(list.addr(), 0, "c"), 1);
    // In an unsorted list index 40 would open a long gap; here the string goes to its sorted
    // place, 0.
    EXPECT_EQ(TLIBCSzListInsert(list.addr(), 40, "a"), 0);
    EXPECT_EQ(TLIBCSzListAppend(list.addr(), "B"), 0) << "bytes: capitals first";
    EXPECT_EQ(Items(list.get()), (Strings{"B", "a", "b", "c", "d"}));
}

// The two strings read the same, so their addresses tell them apart. The list is far from full, so
// no growth moves the first one in between.
TEST(SzListInsert, AnEqualStringGoesBeforeTheExistingOne) {
    List list({"a", "b", "c"}, TLIB_SZLIST_SORT_BYTES);
    const char *existing = list->items[1];
    EXPECT_EQ(TLIBCSzListAppend(list.addr(), "b"), 1);
    EXPECT_NE(list->items[1], existing);
    EXPECT_EQ(list->items[2], existing);
}

// "Straße" and "STRASSE" are equal when case is ignored, and an equal string goes in front of the
// existing one, so the later "STRASSE" comes first.
TEST(SzListInsert, IgnoringCaseOrdersForAllOfUnicode) {
    List list({}, TLIB_SZLIST_SORT_UNICODE_CASE);
    for (const char *text : {"b", "Straße", "A", "c", "STRASSE"}) {
        ASSERT_GE(TLIBCSzListAppend(list.addr(), text), 0) << text;
    }
    EXPECT_EQ(Items(list.get()), (Strings{"A", "b", "c", "STRASSE", "Straße"}));
    // A text the comparison cannot handle still goes in, and says why.
    MarkErrorState();
    // The append succeeds even though an error code is set, so success has to be read from the
    // return value. The position is left open and only the count is checked.
    EXPECT_GE(TLIBCSzListAppend(list.addr(), "\xff"), 0);
    EXPECT_EQ(list->count, 6);
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
}

TEST(SzListSort, SortsAnUnsortedListAndCompactsIt) {
    List list({"pear", "Apple", "fig"});
    // Index 5 leaves gaps at 3 and 4, which the sort has to drop.
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 5, "banana"), 5);
    EXPECT_EQ(TLIBCSzListSort(list.get(), TLIB_SZLIST_SORT_BYTES), 0);
    EXPECT_EQ(Items(list.get()), (Strings{"Apple", "banana", "fig", "pear"}));
    EXPECT_EQ(list->sortMode, TLIB_SZLIST_SORT_BYTES);
    ExpectConsistent(list.get());

    List caseless({"pear", "Apple", "fig", "Banana", "apple"});
    EXPECT_EQ(TLIBCSzListSort(caseless.get(), TLIB_SZLIST_SORT_UNICODE_CASE), 0);
    // "Apple" and "apple" are equal in this order and stay in the sequence in which they were
    // added.
    EXPECT_EQ(Items(caseless.get()), (Strings{"Apple", "apple", "Banana", "fig", "pear"}));
}

TEST(SzListSort, ASortedListSwitchedToTheOtherOrderIsReordered) {
    List list({"b", "A", "a", "B"}, TLIB_SZLIST_SORT_BYTES);
    EXPECT_EQ(Items(list.get()), (Strings{"A", "B", "a", "b"}));
    EXPECT_EQ(TLIBCSzListSort(list.get(), TLIB_SZLIST_SORT_UNICODE_CASE), 0);
    EXPECT_EQ(Items(list.get()), (Strings{"A", "a", "B", "b"}));
    // Both "B" and "b" match, and the find gives the first of them.
    EXPECT_EQ(TLIBCSzListCaseFind(list.get(), "b"), 2);

    // Marking it unsorted keeps the order; sorting it the same way again changes nothing.
    EXPECT_EQ(TLIBCSzListSort(list.get(), TLIB_SZLIST_UNSORTED), 0);
    EXPECT_EQ(list->sortMode, TLIB_SZLIST_UNSORTED);
    EXPECT_EQ(Items(list.get()), (Strings{"A", "a", "B", "b"}));
}

TEST(SzListSort, RefusesUnknownModesAndUnconvertibleItems) {
    List list({"b", "a"});
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListSort(list.get(), 0x11), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListSort(nullptr, TLIB_SZLIST_SORT_BYTES), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);

    // The byte 0xff is not valid UTF-8 and cannot be converted for the comparison. A failed sort
    // must leave both the order and the mode as they were.
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "\xff"), 2);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListSort(list.get(), TLIB_SZLIST_SORT_UNICODE_CASE), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
    EXPECT_EQ(list->sortMode, TLIB_SZLIST_UNSORTED);
    EXPECT_EQ(Items(list.get()), (Strings{"b", "a", "\xff"}));
}

// ---- finds ----

TEST(SzListFind, ScansOrSearchesByBytes) {
    List unsorted({"x", "b", "a", "b"});
    List sorted({"x", "b", "a", "c"}, TLIB_SZLIST_SORT_BYTES);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListFind(unsorted.get(), "b"), 1) << "the first equal item";
    EXPECT_EQ(TLIBCSzListFind(unsorted.get(), "B"), -1);
    // The sorted items are a, b, c, x, so "c" is at 2 and not at the place where it was given.
    EXPECT_EQ(TLIBCSzListFind(sorted.get(), "c"), 2);
    EXPECT_EQ(TLIBCSzListFind(sorted.get(), "bb"), -1);
    EXPECT_EQ(TLIBCErrGet(), 0x7700) << "not found is no failure";

    List caseless({"a"}, TLIB_SZLIST_SORT_UNICODE_CASE);
    // The list is ordered ignoring case, and that is no order a search by bytes could use, so the
    // call is refused instead of reporting a plain miss.
    EXPECT_EQ(TLIBCSzListFind(caseless.get(), "a"), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListFind(unsorted.get(), nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(SzListCaseFind, MatchesIgnoringCase) {
    List unsorted({"Volume1", "straße", "\xff", "Photo"});
    EXPECT_EQ(TLIBCSzListCaseFind(unsorted.get(), "STRASSE"), 1);
    // The scan steps over the item it cannot convert, and that one bad name does not hide those
    // behind it.
    EXPECT_EQ(TLIBCSzListCaseFind(unsorted.get(), "photo"), 3) << "past an unconvertible item";
    EXPECT_EQ(TLIBCSzListCaseFind(unsorted.get(), "volume2"), -1);

    List sorted({"Volume1", "straße", "Photo", "admin"}, TLIB_SZLIST_SORT_UNICODE_CASE);
    EXPECT_EQ(Items(sorted.get()), (Strings{"admin", "Photo", "straße", "Volume1"}));
    EXPECT_EQ(TLIBCSzListCaseFind(sorted.get(), "VOLUME1"), 3);
    EXPECT_EQ(TLIBCSzListCaseFind(sorted.get(), "ADMIN"), 0);
    EXPECT_EQ(TLIBCSzListCaseFind(sorted.get(), "zzz"), -1);

    List bytes({"a"}, TLIB_SZLIST_SORT_BYTES);
    MarkErrorState();
    // The counterpart of the refusal in the byte find: a list sorted by bytes is not ordered for a
    // search that ignores case.
    EXPECT_EQ(TLIBCSzListCaseFind(bytes.get(), "a"), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// ---- join ----

struct JoinCase {
    const char *name;
    int size;
    int result;
    const char *text;  // the buffer afterwards
    // On success the marked state is expected to be unchanged.
    int code;          // error code expected on failure
};

void PrintTo(const JoinCase &c, std::ostream *os) {
    *os << c.name;
}

class SzListDump2Str : public testing::TestWithParam<JoinCase> {};

TEST_P(SzListDump2Str, NeedsRoomForTheZero) {
    const JoinCase &c = GetParam();
    List list({"a", "b"});
    // The buffer holds eight characters whatever size is passed, and the string's own zero behind
    // them makes the comparison valid even when nothing is written.
    std::string buffer(8, 'X');
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListDump2Str(list.get(), ",", buffer.data(), c.size), c.result);
    EXPECT_STREQ(buffer.c_str(), c.text);
    EXPECT_EQ(TLIBCErrGet(), c.code);
}

// "a,b" needs 4 bytes with its zero and returns 3, the length without it. With 3 bytes the "b"
// does not fit, and the buffer keeps "a" without a dangling separator. Size 0 is refused before
// anything is written, so the filling stays.
INSTANTIATE_TEST_SUITE_P(
    Table, SzListDump2Str,
    testing::Values(JoinCase{"Fits", 4, 3, "a,b", 0x7700},
                    JoinCase{"NoRoomForZero", 3, -1, "a", ERR_OUTPUT_TOO_SMALL},
                    JoinCase{"FirstItemDoesNotFit", 1, -1, "", ERR_OUTPUT_TOO_SMALL},
                    JoinCase{"ZeroSize", 0, -1, "XXXXXXXX", ERR_BAD_PARAMETERS}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SzListDump2StrMore, SkipsGapsAndJoinsWithLongSeparators) {
    List list;
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 1, "x"), 1);
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 3, "y"), 3);
    char buffer[16];
    // The gaps at 0 and 2 add neither text nor separators, so the result is "x, y" with 4
    // characters.
    EXPECT_EQ(TLIBCSzListDump2Str(list.get(), ", ", buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "x, y");

    List empty;
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(TLIBCSzListDump2Str(empty.get(), ",", buffer, sizeof buffer), 0);
    // For an empty list the whole buffer is zeroed and not just its first byte, which is why all
    // 16 bytes are compared.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));

    MarkErrorState();
    EXPECT_EQ(TLIBCSzListDump2Str(list.get(), nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
