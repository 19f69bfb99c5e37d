/*
 * Checks the union of two string lists in its two forms, one that changes the destination and one
 * that builds a new list under TLIB_SZLIST_OR_NEW. A table row holds both inputs and the expected
 * outcome of each form, because order, duplicates and the resulting sort mode can differ between
 * them. Two parameterized tests build the lists afresh from the row and run one form each. The
 * remaining tests cover refusals, block growth and sizing, a list united with itself, and
 * comparisons that fail midway.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "list_test_util.h"

namespace {

using kelotest::ExpectConsistent;
using kelotest::Items;
using kelotest::List;
using kelotest::ListPtr;
using kelotest::MarkErrorState;
using Strings = std::vector<std::string>;

constexpr int kUnsorted = TLIB_SZLIST_UNSORTED;
constexpr int kBytes = TLIB_SZLIST_SORT_BYTES;
constexpr int kCase = TLIB_SZLIST_SORT_UNICODE_CASE;

// The modes of the two inputs are applied after their items are inserted, so a row may list items
// in any order and still describe a sorted list.
struct OrCase {
    const char *name;
    std::vector<const char *> destination;
    int destinationMode;
    std::vector<const char *> source;
    int sourceMode;
    Strings inPlace;  // the destination afterwards, without the flag
    int inPlaceMode;
    Strings fresh;  // the new list with TLIB_SZLIST_OR_NEW
    int freshMode;
};

void PrintTo(const OrCase &c, std::ostream *os) {
    *os << c.name;
}

// A gap in a destination or source list is written as nullptr.
ListPtr Build(const std::vector<const char *> &items, int mode) {
    // Insertion runs on an unsorted list because a sorted one ignores the index. Skipping a
    // nullptr makes the next insert land past the end, which creates the gap; a nullptr at the
    // very end would therefore leave no gap.
    TLIBSzList *list = TLIBCSzListAlloc(0);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] != nullptr) {
            // The list is passed by address, since an insert may replace the block.
            EXPECT_EQ(TLIBCSzListInsert(&list, static_cast<int>(i), items[i]), static_cast<int>(i));
        }
    }
    // Sorting comes last so that the indexes above hold while the list is being filled.
    EXPECT_EQ(TLIBCSzListSort(list, mode), 0);
    return ListPtr(list);
}

class SzListOrCases : public testing::TestWithParam<OrCase> {};

TEST_P(SzListOrCases, InPlace) {
    const OrCase &c = GetParam();
    // Ownership is given up before the call because the union may replace the block, and a smart
    // pointer would then hold the old address.
    TLIBSzList *destination = Build(c.destination, c.destinationMode).release();
    ListPtr source = Build(c.source, c.sourceMode);
    TLIBSzList *result = TLIBCSzListOr(&destination, source.get(), 0);
    // Ownership is taken back only after the call, from the updated pointer, and before the
    // assertion that may leave the test early.
    ListPtr owner(destination);
    ASSERT_EQ(result, destination) << "the destination is the result";
    EXPECT_EQ(Items(result), c.inPlace);
    EXPECT_EQ(result->sortMode, c.inPlaceMode);
    // Run on top of the item comparison, because a merge that yields the right strings could still
    // leave the block's bookkeeping wrong.
    ExpectConsistent(result);
}

TEST_P(SzListOrCases, IntoANewList) {
    const OrCase &c = GetParam();
    ListPtr destination = Build(c.destination, c.destinationMode);
    ListPtr source = Build(c.source, c.sourceMode);
    Strings destinationBefore = Items(destination.get());
    // The union wants the address of a plain pointer. Passing a copy also lets the test see that
    // this form does not redirect it.
    TLIBSzList *raw = destination.get();
    ListPtr result(TLIBCSzListOr(&raw, source.get(), TLIB_SZLIST_OR_NEW));
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result.get(), destination.get());
    EXPECT_EQ(raw, destination.get());
    EXPECT_EQ(Items(result.get()), c.fresh);
    EXPECT_EQ(result->sortMode, c.freshMode);
    EXPECT_EQ(Items(destination.get()), destinationBefore) << "the destination is untouched";
    // The mode is checked besides the items, since the new list may end up unsorted while a sorted
    // destination must stay sorted.
    EXPECT_EQ(destination->sortMode, c.destinationMode);
    ExpectConsistent(result.get());
}

// With a sorted source and an unsorted destination, items of the destination that the source also
// has are dropped and the source's copies stand in for them. For {z, b, y} and {b, c} the result
// in place is z, y, b, c, while a new list starts with the source: b, c, z, y. An unsorted source
// inserted into a sorted destination keeps it sorted, but the new list appends the source's items
// and becomes unsorted. When both are sorted alike they are merged, and the destination's spelling
// wins over an equal one.
INSTANTIATE_TEST_SUITE_P(
    Table, SzListOrCases,
    testing::Values(
        // In place the growing result is searched, so a text repeated in the source comes
        // once; a new list compares the source with the destination only.
        OrCase{"BothUnsorted",
               {"a", "b"},
               kUnsorted,
               {"b", "c", "c"},
               kUnsorted,
               {"a", "b", "c"},
               kUnsorted,
               {"a", "b", "c", "c"},
               kUnsorted},
        OrCase{"GapsAreDropped",
               {nullptr, "a", nullptr, "b"},
               kUnsorted,
               {nullptr, "c", "a"},
               kUnsorted,
               {"a", "b", "c"},
               kUnsorted,
               {"a", "b", "c"},
               kUnsorted},
        OrCase{"UnsortedIntoNothing",
               {},
               kUnsorted,
               {"y", "x"},
               kUnsorted,
               {"y", "x"},
               kUnsorted,
               {"y", "x"},
               kUnsorted},
        OrCase{"SortedSourceIntoUnsorted",
               {"z", "b", "y"},
               kUnsorted,
               {"c", "b"},
               kBytes,
               {"z", "y", "b", "c"},
               kUnsorted,
               {"b", "c", "z", "y"},
               kUnsorted},
        OrCase{"CaselessSourceIntoUnsorted",
               {"Straße", "x", "X"},
               kUnsorted,
               {"STRASSE"},
               kCase,
               {"x", "X", "STRASSE"},
               kUnsorted,
               {"STRASSE", "x", "X"},
               kUnsorted},
        OrCase{"UnsortedSourceIntoSorted",
               {"c", "a"},
               kBytes,
               {"d", "b", "d", "a"},
               kUnsorted,
               {"a", "b", "c", "d"},
               kBytes,
               {"a", "c", "d", "b", "d"},
               kUnsorted},
        OrCase{"UnsortedSourceIntoCaseless",
               {"apple", "Banana"},
               kCase,
               {"BANANA", "cherry", "APPLE", "Cherry"},
               kUnsorted,
               {"apple", "Banana", "cherry"},
               kCase,
               {"apple", "Banana", "cherry", "Cherry"},
               kUnsorted},
        OrCase{"MergeByBytes",
               {"a", "c", "e"},
               kBytes,
               {"b", "c", "f"},
               kBytes,
               {"a", "b", "c", "e", "f"},
               kBytes,
               {"a", "b", "c", "e", "f"},
               kBytes},
        OrCase{"MergeKeepsTheDestinationsSpelling",
               {"a", "B"},
               kCase,
               {"A", "b", "C"},
               kCase,
               {"a", "B", "C"},
               kCase,
               {"a", "B", "C"},
               kCase},
        OrCase{"MergeWithEmptySource",
               {"a", "b"},
               kBytes,
               {},
               kBytes,
               {"a", "b"},
               kBytes,
               {"a", "b"},
               kBytes}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SzListOr, RefusesMissingListsAndDifferentSortModes) {
    List destination({"a"}, kBytes);
    List caseless({"a"}, kCase);
    TLIBSzList *none = nullptr;
    MarkErrorState();
    // Both lists are sorted, but by different rules, so there is no common order in which they
    // could be merged.
    EXPECT_EQ(TLIBCSzListOr(destination.addr(), caseless.get(), 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListOr(nullptr, caseless.get(), 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListOr(&none, caseless.get(), 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListOr(destination.addr(), nullptr, 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    // One check at the end covers the refused calls together, as none of them may have touched the
    // destination.
    EXPECT_EQ(Items(destination.get()), Strings{"a"});
}

// The 100 items take 1200 + 190 + 100 = 1490 bytes with their zeros, more than the smallest block
// holds, so the destination must move or grow during the union.
TEST(SzListOr, InPlaceGrowthUpdatesTheCallersPointer) {
    List destination({"head"});
    List source;
    Strings expected{"head"};
    for (int i = 0; i < 100; ++i) {
        std::string item = "source-item-" + std::to_string(i);
        ASSERT_GE(TLIBCSzListAppend(source.addr(), item.c_str()), 0);
        expected.push_back(item);
    }
    TLIBSzList *result = TLIBCSzListOr(destination.addr(), source.get(), 0);
    // The owner is read after the call, so this holds only if the new address was written back
    // through the pointer passed in.
    EXPECT_EQ(result, destination.get());
    EXPECT_GT(destination->size, 512);
    EXPECT_EQ(Items(destination.get()), expected);
}

TEST(SzListOr, ANewListIsSizedForBothLists) {
    std::string big(600, 'd');
    std::string other(700, 's');
    List destination({big.c_str()});
    List source({other.c_str()});
    // Counts the used bytes of each list, header included. With 8-byte pointers and a 32-byte
    // header that is 641 + 741 = 1382, which already covers the result, as it needs one header and
    // not two. The blocks' own sizes are larger and play no part.
    int used = (destination->size - destination->freeBytes) + (source->size - source->freeBytes);
    TLIBSzList *raw = destination.get();
    ListPtr result(TLIBCSzListOr(&raw, source.get(), TLIB_SZLIST_OR_NEW));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->size, used);
    EXPECT_EQ(Items(result.get()), (Strings{big, other}));
}

// The insert at index 1 leaves a gap at 0, which the union removes. The two equal items both stay,
// although a text repeated in a separate source would be added in place just once.
TEST(SzListOr, AListUnitedWithItselfStaysItself) {
    List list;
    ASSERT_EQ(TLIBCSzListInsert(list.addr(), 1, "a"), 1);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "b"), 2);
    ASSERT_EQ(TLIBCSzListAppend(list.addr(), "a"), 3);
    EXPECT_EQ(TLIBCSzListOr(list.addr(), list.get(), 0), list.get());
    EXPECT_EQ(Items(list.get()), (Strings{"a", "b", "a"}));

    ListPtr copy(TLIBCSzListOr(list.addr(), list.get(), TLIB_SZLIST_OR_NEW));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Items(copy.get()), (Strings{"a", "b", "a"}));
}

// The byte 0xff is not valid UTF-8, so it cannot be compared ignoring case with the items of the
// sorted source.
TEST(SzListOr, AComparisonErrorFailsTheUnion) {
    List caseless({"a", "b"}, kCase);
    for (int flags : {0, TLIB_SZLIST_OR_NEW}) {
        List destination({"\xff", "c"});
        TLIBSzList *before = destination.get();
        MarkErrorState();
        EXPECT_EQ(TLIBCSzListOr(destination.addr(), caseless.get(), flags), nullptr) << flags;
        EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
        // The destination's contents are checked for the new-list form alone; after a failure in
        // place, this test leaves them open.
        if (flags == TLIB_SZLIST_OR_NEW) {
            EXPECT_EQ(destination.get(), before);
            EXPECT_EQ(Items(destination.get()), (Strings{"\xff", "c"}));
        }
    }
}

// Here the text that cannot be compared comes from the source, while the destination is the sorted
// list.
TEST(SzListOr, AFailedInPlaceMergeLeavesAUsableList) {
    List destination({"b", "d"}, kCase);
    List source({"\xff"});  // unsorted; cannot be compared ignoring case
    MarkErrorState();
    EXPECT_EQ(TLIBCSzListOr(destination.addr(), source.get(), 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_UNICODE);
    EXPECT_EQ(destination->sortMode, kCase) << "still in its own order";
    EXPECT_EQ(Items(destination.get()), (Strings{"b", "d"}));
    // A search in a sorted list relies on its order, so finding "D" at index 1 shows that the list
    // still works after the failure.
    EXPECT_EQ(TLIBCSzListCaseFind(destination.get(), "D"), 1);
}

}  // namespace
