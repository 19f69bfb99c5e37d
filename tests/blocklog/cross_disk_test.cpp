// Power cuts across disks: the windows between the sync marks, what each disk made durable
// before a window, and how the disks' states are combined.
#include "cross_disk.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log_fixture.h"

namespace {

using blocklog_test::LogWriter;
using blocklog_test::Scratch;

// The entry whose data a sector holds in a state, or -1 for what it held before the run.
long Holder(const blocklog::Log &log, const blocklog::CutState &state, std::uint64_t sector) {
    const blocklog::SectorMap applied = blocklog::Applied(log, state);
    // upper_bound finds the first piece that starts after the sector, so the piece to look at is
    // the one before it. Its end is exclusive: with pieces 0 to 1 and 2 to 3, sector 1 steps back
    // to the first piece, whose end is 1, and the answer is -1. The comparison with begin has to
    // come first, because there is then no piece to step back to.
    auto it = applied.Pieces().upper_bound(sector);
    if (it == applied.Pieces().begin() || (--it)->second.end <= sector) {
        return -1;
    }
    return static_cast<long>(it->second.entry);
}

// The conditional operator takes no braced lists as operands, so the expected sets below are built
// through this call.
std::set<long> Set(std::initializer_list<long> holders) {
    return holders;
}

class BlocklogCrossDisk : public ::testing::Test {
  protected:
    // The numbers beside the writes are entry indexes; marks and flushes use up an index too. The
    // first log has its sync marks at 1, 3, 6 and 8, the second at 0, 3, 4 and 6, so one window
    // covers different entry ranges on the two disks.
    void SetUp() override {
        LogWriter a;
        a.Fill(0, 1);  // 0
        a.Mark("sync-1");
        a.Fill(1, 1);  // 2
        a.Mark("sync-2");
        a.Fill(2, 1);  // 4: made durable by the flush before sync-3
        a.Flush();
        a.Mark("sync-3");
        a.Fill(3, 1);  // 7
        a.Mark("sync-4");
        a.Fill(4, 1);  // 9
        LogWriter b;
        // With a mark as entry 0 this disk logs nothing in window 0, and with sync-2 and sync-3
        // side by side nothing in window 2, while the other disk writes in both.
        b.Mark("sync-1");
        b.Fill(0, 2);
        b.Flush();
        b.Mark("sync-2");
        b.Mark("sync-3");
        // Sector 2 is also the one that entry 4 of the other log writes, so the durability test
        // can ask both disks for the same sector.
        b.Fill(2, 1, blocklog::kFua);  // 5
        b.Mark("sync-4");
        b.Fill(3, 1);
        disks_.push_back({"keloboot1", blocklog::ReadLog(a.Save(scratch_ / "a"))});
        disks_.push_back({"md2", blocklog::ReadLog(b.Save(scratch_ / "b"))});
    }

    // The limit of 1000 has to stay above the number of states in a window, or the test that looks
    // for every pairing would miss some.
    std::vector<blocklog::CrossState> Window(std::size_t window,
                                             blocklog::CrossOptions options = {{0, 1}, 0, 1000}) {
        return blocklog::WindowStates(disks_, window, options);
    }

    Scratch scratch_;
    // Index 0 holds the log of a and index 1 that of b; the disks of a CrossState are read in the
    // same order.
    std::vector<blocklog::DiskLog> disks_;
};

TEST_F(BlocklogCrossDisk, WindowsBetweenTheSyncMarks) {
    EXPECT_EQ(blocklog::SyncMarks(disks_[0].log), (std::vector<std::size_t>{1, 3, 6, 8}));
    EXPECT_EQ(blocklog::WindowCount(disks_), 5u);
    const std::vector<std::size_t> marks = blocklog::SyncMarks(disks_[0].log);
    // Four marks make five windows. Each starts one past the previous mark and runs to the index
    // of the next: sync-2 at 3 and sync-3 at 6 give {4, 6}. The last ends at the log's size, 10.
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, 1}, {2, 3}, {4, 6}, {7, 8}, {9, 10}};
    for (std::size_t w = 0; w < 5; ++w) {
        const blocklog::CutRange range = blocklog::WindowRange(marks, w, 10);
        EXPECT_EQ(std::make_pair(range.from, range.to), ranges[w]) << "window " << w;
    }
}

TEST_F(BlocklogCrossDisk, WhatWasDurableBeforeTheWindowStays) {
    for (std::size_t w = 0; w < 5; ++w) {
        std::set<long> durableWrite, fuaWrite;
        for (const blocklog::CrossState &state : Window(w)) {
            durableWrite.insert(Holder(disks_[0].log, state.disks[0], 2));
            fuaWrite.insert(Holder(disks_[1].log, state.disks[1], 2));
        }
        SCOPED_TRACE("window " + std::to_string(w));
        // Flushed before sync-3: in every state from window 3 on, lost in some before.
        const std::set<long> durable = w < 2 ? Set({-1}) : w == 2 ? Set({-1, 4}) : Set({4});
        // Window 2 has both outcomes because a cut at its start comes before entry 4 is logged,
        // while a cut after its flush must keep it.
        EXPECT_EQ(durableWrite, durable);
        // Written with forced unit access after sync-3: in every state from window 4 on.
        const std::set<long> fua = w < 3 ? Set({-1}) : w == 3 ? Set({-1, 5}) : Set({5});
        EXPECT_EQ(fuaWrite, fua);
    }
}

TEST_F(BlocklogCrossDisk, EveryStateOfADiskWithTheOthersAtBothExtremes) {
    for (std::size_t w = 0; w < 5; ++w) {
        SCOPED_TRACE("window " + std::to_string(w));
        const std::vector<blocklog::CrossState> states = Window(w);
        std::vector<blocklog::DiskCuts> own;
        // The states of each disk alone are listed with the cut options that Window uses by
        // default, so each of them must turn up in some pair.
        for (const blocklog::DiskLog &disk : disks_) {
            const auto marks = blocklog::SyncMarks(disk.log);
            own.push_back(blocklog::EnumerateCuts(
                disk.log, blocklog::WindowRange(marks, w, disk.log.entries.size()), {0, 1}));
        }
        std::set<std::vector<std::string>> seen;
        std::set<std::string> names;
        for (const blocklog::CrossState &state : states) {
            EXPECT_EQ(state.window, w);
            // A search from position 0 backwards can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(state.name.rfind("w" + std::to_string(w) + "-", 0), 0u) << state.name;
            EXPECT_TRUE(names.insert(state.name).second) << state.name;
            seen.insert({blocklog::Describe(state.disks[0]), blocklog::Describe(state.disks[1])});
        }
        EXPECT_EQ(seen.size(), states.size()) << "a combination repeated";
        for (std::size_t d = 0; d < 2; ++d) {
            const blocklog::DiskCuts &other = own[1 - d];
            for (const blocklog::CutState &mine : own[d].states) {
                // allLost and allKept are indexes into the other disk's states, not states
                // themselves.
                for (std::size_t extreme : {other.allLost, other.allKept}) {
                    std::vector<std::string> pair = {blocklog::Describe(mine),
                                                     blocklog::Describe(other.states[extreme])};
                    // The pairs in seen name disk 0 first, so a pair built from disk 1's side is
                    // turned round before the lookup.
                    if (d == 1) {
                        std::swap(pair[0], pair[1]);
                    }
                    EXPECT_EQ(seen.count(pair), 1u) << pair[0] << " | " << pair[1];
                }
            }
        }
    }
    EXPECT_EQ(Window(2).front().name, "w2-all-lost");
    EXPECT_EQ(Window(2)[1].name, "w2-all-kept");
}

TEST_F(BlocklogCrossDisk, SampleAndLimit) {
    const blocklog::CrossOptions sampled = {{8, 5}, 30, 1000};
    std::vector<std::string> first, again;
    for (const auto &state : Window(2, sampled)) {
        first.push_back(state.name + " " + blocklog::Describe(state.disks[0]) + " " +
                        blocklog::Describe(state.disks[1]));
    }
    for (const auto &state : Window(2, sampled)) {
        again.push_back(state.name + " " + blocklog::Describe(state.disks[0]) + " " +
                        blocklog::Describe(state.disks[1]));
    }
    // Names, contents and order must all agree between two runs with the same seed.
    EXPECT_EQ(first, again);
    EXPECT_GT(first.size(), Window(2).size()) << "free combinations add states";
    const std::vector<blocklog::CrossState> limited = Window(2, {{8, 5}, 30, 3});
    ASSERT_EQ(limited.size(), 3u);
    EXPECT_EQ(limited[0].name, "w2-all-lost");
}

TEST(BlocklogSyncMarks, OutOfOrderOrUnequalMarksAreRefused) {
    Scratch scratch;
    LogWriter swapped;
    swapped.Mark("sync-2");
    swapped.Mark("sync-1");
    const blocklog::Log bad = blocklog::ReadLog(swapped.Save(scratch / "swapped"));
    EXPECT_THROW(blocklog::SyncMarks(bad), std::runtime_error);
    LogWriter one, two;
    one.Mark("sync-1");
    two.Mark("sync-1");
    two.Mark("other");
    two.Mark("sync-2");
    const std::vector<blocklog::DiskLog> unequal = {
        {"a", blocklog::ReadLog(one.Save(scratch / "one"))},
        {"b", blocklog::ReadLog(two.Save(scratch / "two"))}};
    // The mark "other" at entry 1 is passed over, which leaves indexes 0 and 2.
    EXPECT_EQ(blocklog::SyncMarks(unequal[1].log), (std::vector<std::size_t>{0, 2}));
    // One sync mark against two would leave a window of one disk without its counterpart on the
    // other.
    EXPECT_THROW(blocklog::WindowCount(unequal), std::runtime_error);
}

}  // namespace
