// The states a power cut may leave on one disk: what a flush makes sure of, what forced unit
// access keeps, how writes after the last flush are lost or torn, and that the sample drawn
// from a seed is the same on every run.
#include "cut_states.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_fixture.h"

namespace {

using blocklog_test::LogWriter;
using blocklog_test::Scratch;

// A picture of the disk's first sectors in a state: the letter of the write each sector last
// took ('0' a discard), '.' where it holds what it held before the run.
std::string Picture(const LogWriter &writer, const blocklog::Log &log,
                    const blocklog::CutState &state, std::size_t sectors) {
    std::string picture(sectors, '.');
    const blocklog::SectorMap applied = blocklog::Applied(log, state);
    for (const auto &[first, piece] : applied.Pieces()) {
        // The second bound keeps the index inside the string when a piece reaches past the sectors
        // drawn.
        for (std::uint64_t s = first; s < piece.end && s < sectors; ++s) {
            // Flushes use up an entry index but no letter: in a log of write, flush, write, entry
            // 2 is drawn as 'b'.
            picture[s] = writer.Letter(piece.entry);
        }
    }
    return picture;
}

// Both forms are kept because the list shows order and repeats, which the set hides, while the set
// compares directly with the expected states.
struct Pictures {
    std::vector<std::string> all;  // in the order enumerated
    std::set<std::string> distinct;
};

// The default options draw no random subsets, so the states come from the fixed rules alone and an
// exact set can be expected.
Pictures Enumerate(const LogWriter &writer, blocklog::CutRange range, std::size_t sectors,
                   blocklog::CutOptions options = {0, 1}) {
    Scratch scratch;
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"));
    Pictures pictures;
    // The loop binds to a member of the temporary result, which keeps the whole result alive until
    // the loop ends.
    for (const blocklog::CutState &state : blocklog::EnumerateCuts(log, range, options).states) {
        pictures.all.push_back(Picture(writer, log, state, sectors));
        pictures.distinct.insert(pictures.all.back());
    }
    return pictures;
}

TEST(BlocklogCutRules, WhatAPowerCutMayLeave) {
    const struct {
        const char *name;
        // Appends the case's entries to an empty writer; their indexes, counted from 0, are what
        // the range refers to.
        std::function<void(LogWriter &)> log;
        // Both ends count the entries logged before the cut, and both are cut points themselves.
        // The first two cases share a log of write a, flush, write b, write c: {0, 4} includes the
        // cut before anything was logged, "....", while {2, 4} starts behind the flush, so a is in
        // every state. An optional third member lists early entries, which lie past the cut but
        // may have reached the disk: {2, 3, {3}} allows "a.c", with entry 3 there and entry 2
        // lost.
        blocklog::CutRange range;
        // The complete set of pictures, so a state too many fails as well as one missing. All
        // pictures of a case have the same width, one character per sector.
        std::set<std::string> states;
    } cases[] = {
        {"after the last flush: every prefix, all but one, the last torn",
         [](LogWriter &w) { w.Fill(0, 1), w.Flush(), w.Fill(1, 1), w.Fill(2, 2); },
         {0, 4},
         {"....", "a...", "ab..", "abcc", "a.cc", "abc.", "ab.c"}},
        {"a cut after the flush: its writes are in every state",
         [](LogWriter &w) { w.Fill(0, 1), w.Flush(), w.Fill(1, 1), w.Fill(2, 2); },
         {2, 4},
         {"a...", "ab..", "abcc", "a.cc", "abc.", "ab.c"}},
        {"the state at each flush, and nothing logged after the range",
         [](LogWriter &w) { w.Fill(0, 1), w.Flush(), w.Fill(1, 1), w.Flush(), w.Fill(2, 1); },
         {0, 4},
         {"...", "a..", "ab."}},
        {"forced unit access: kept once logged, whatever else is lost",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(1, 1, blocklog::kFua), w.Fill(2, 1); },
         {2, 3},
         {".b.", "ab.", "abc", ".bc"}},
        {"forced unit access: not there when cut before it",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(1, 1, blocklog::kFua), w.Fill(2, 1); },
         {0, 3},
         {"...", "a..", "ab.", "abc", ".bc"}},
        {"a flush's own data is pending",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(1, 1, blocklog::kFlush); },
         {2, 2},
         {"a.", "ab"}},
        {"a flush's own data with forced unit access is not",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(1, 1, blocklog::kFlush | blocklog::kFua); },
         {2, 2},
         {"ab"}},
        {"a discard reads as zeroes, or is lost",
         [](LogWriter &w) { w.Fill(0, 2), w.Flush(), w.Discard(0, 1); },
         {2, 3},
         {"aa", "0a"}},
        {"three sectors torn: the first half, or one of them lost",
         [](LogWriter &w) { w.Fill(0, 3); },
         {0, 1},
         {"...", "aaa", "a..", ".aa", "a.a", "aa."}},
        {"more than eight sectors torn: the first half only",
         [](LogWriter &w) { w.Fill(0, 10); },
         {0, 1},
         {"..........", "aaaaaaaaaa", "aaaaa....."}},
        {"an early write, given before the cut and logged after it: kept or lost",
         [](LogWriter &w) { w.Fill(0, 1), w.Flush(), w.Fill(1, 1), w.Fill(2, 1), w.Flush(); },
         {2, 3, {3}},
         {"a..", "ab.", "abc", "a.c"}},
        {"an early write with forced unit access may still have been on its way",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(1, 1, blocklog::kFua); },
         {0, 1, {1}},
         {"..", "a.", "ab", ".b"}},
        {"a write overwritten: the same sectors are one state",
         [](LogWriter &w) { w.Fill(0, 1), w.Fill(0, 1), w.Fill(1, 1); },
         {0, 3},
         {"..", "a.", "b.", "bc", "ac"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogWriter writer;
        c.log(writer);
        // The width of the first expected picture tells how many sectors to draw.
        const Pictures pictures = Enumerate(writer, c.range, c.states.begin()->size());
        EXPECT_EQ(pictures.distinct, c.states);
        // Different choices of writes can give the same disk. When a and then b go to sector 0,
        // keeping both or only b gives "b." either way, and that state must be listed once.
        EXPECT_EQ(pictures.all.size(), pictures.distinct.size()) << "a state repeated";
    }
}

TEST(BlocklogCutRules, ExtremesAndNames) {
    Scratch scratch;
    LogWriter writer;
    writer.Fill(0, 1, blocklog::kFua);
    writer.Fill(1, 1);
    writer.Flush();
    writer.Fill(2, 2);
    writer.Fill(4, 1);
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"));
    // The log has five entries, so 5 is the cut after the last one. The range starts at 1, behind
    // the forced write a, which is why even the all-lost state below still shows it.
    const blocklog::DiskCuts cuts = blocklog::EnumerateCuts(log, {1, 5}, {0, 1});
    EXPECT_EQ(Picture(writer, log, cuts.states[cuts.allLost], 5), "a....");
    EXPECT_EQ(Picture(writer, log, cuts.states[cuts.allKept], 5), "abccd");
    std::set<std::string> names;
    for (const blocklog::CutState &state : cuts.states) {
        EXPECT_TRUE(names.insert(state.name).second) << state.name;
    }
    // The names point at log entries: f2 is the flush at entry 2, and drop3 and tear3 concern the
    // write at entry 3. The lost sector is counted within that write, so lose0 is its first.
    const std::set<std::string> some = {"start-none", "f2-all", "f2-drop3", "f2-tear3-half",
                                        "f2-tear3-lose0"};
    for (const std::string &name : some) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    // A cut after six entries is refused, as the log holds five.
    EXPECT_THROW(blocklog::EnumerateCuts(log, {3, 6}, {}), std::invalid_argument);
    EXPECT_THROW(blocklog::EnumerateCuts(log, {1, 3, {2}}, {}), std::invalid_argument)
        << "an early entry inside the range";
    // Early entries are indexes, so 5 is out of bounds here although it is valid as the end of a
    // range.
    EXPECT_THROW(blocklog::EnumerateCuts(log, {1, 3, {5}}, {}), std::invalid_argument)
        << "an early entry past the log";
}

TEST(BlocklogCutRules, SampleOfSubsets) {
    LogWriter few;
    few.Fill(0, 1);
    few.Fill(1, 1);
    // This write is kept in each state below, so only the other three can be lost, which makes 2 x
    // 2 x 2 = 8 subsets.
    few.Fill(2, 1, blocklog::kFua);
    few.Fill(3, 1);
    // Three writes that may be lost: all eight subsets when the sample is as large.
    const Pictures all = Enumerate(few, {4, 4}, 4, {8, 1});
    EXPECT_EQ(all.distinct, (std::set<std::string>{"..c.", "a.c.", ".bc.", "abc.", "..cd", "a.cd",
                                                   ".bcd", "abcd"}));

    // Twelve independent writes have 4096 subsets, far more than the sample of 20, so two seeds
    // can draw different ones.
    LogWriter many;
    for (int i = 0; i < 12; ++i) {
        many.Fill(static_cast<std::uint64_t>(i), 1);
    }
    // The same cut without a sample gives the baseline that the two size checks at the end count
    // from.
    const Pictures rules = Enumerate(many, {12, 12}, 12, {0, 1});
    const Pictures first = Enumerate(many, {12, 12}, 12, {20, 7});
    const Pictures again = Enumerate(many, {12, 12}, 12, {20, 7});
    const Pictures other = Enumerate(many, {12, 12}, 12, {20, 8});
    EXPECT_EQ(first.all, again.all) << "the same seed, the same states in the same order";
    EXPECT_NE(first.all, other.all);
    // A drawn subset may repeat another or match a state the rules already give. At least 16 of
    // the 20 draws must be new, and the sample may not add more than 20.
    EXPECT_GT(first.distinct.size(), rules.distinct.size() + 15) << "the sample adds states";
    EXPECT_LE(first.distinct.size(), rules.distinct.size() + 20);
}

}  // namespace
