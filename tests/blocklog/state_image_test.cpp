// State images: byte for byte the starting image with the state's writes laid on it by hand,
// and the layout of a whole run's states with their manifest.
#include "state_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cross_disk.h"
#include "cut_states.h"
#include "log_fixture.h"
#include "states_output.h"

namespace {

using blocklog_test::LogWriter;
using blocklog_test::Scratch;

// Checks WriteStateImage against ByHand, a simpler construction that works on a string in memory:
// first the changes before the state's flush, in log order, then the kept writes, whole or in
// spans. EnumerateCuts supplies the states of a single disk. WriteStates takes two disks and lays
// out a directory per state and a manifest; its test computes the states again, so it relies on
// WindowStates giving the same states in the same order for the same logs and options.
constexpr std::size_t kSector = 512;
constexpr std::size_t kSectors = 16;

// Sectors 0-7 and 15 with bytes, a hole between: the copy must give both back.
std::string StartImage(const std::string &path) {
    // The fixed seed gives the same bytes on each call, so a.img and b.img start out equal.
    std::mt19937 random(3);
    std::string head(8 * kSector, '\0');
    for (char &c : head) {
        c = static_cast<char>(random());
    }
    const std::string tail(kSector, '\x7e');
    blocklog_test::Save(path, head);
    std::filesystem::resize_file(path, kSectors * kSector);
    {
        // Opening with in as well as out keeps what is there; out alone would truncate the file
        // before the tail is written at byte 7680.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>((kSectors - 1) * kSector));
        out << tail;
    }
    return blocklog_test::Load(path);
}

// The state laid on the image by hand, from the bytes the test wrote into the log.
std::string ByHand(std::string image, const LogWriter &writer, const blocklog::Log &log,
                   const blocklog::CutState &state) {
    // first and count are sectors counted from the start of the write, not of the disk. A discard
    // has no bytes in the writer, so zeros are laid for it. The replacement is as long as what it
    // replaces, so the image keeps its size.
    const auto lay = [&](const blocklog::Entry &entry, std::uint64_t first, std::uint64_t count) {
        const std::string bytes =
            entry.Is(blocklog::kDiscard)
                ? std::string(count * kSector, '\0')
                : writer.Data(entry.index).substr(first * kSector, count * kSector);
        image.replace((entry.sector + first) * kSector, bytes.size(), bytes);
    };
    // The flush is a log index, and the changes before it are laid in log order so that the later
    // one wins where they overlap. Without a flush nothing is laid here.
    for (std::size_t i = 0; state.flush && i < *state.flush; ++i) {
        if (log.entries[i].Changes()) {
            lay(log.entries[i], 0, log.entries[i].sectors);
        }
    }
    for (const blocklog::KeptWrite &kept : state.kept) {
        const blocklog::Entry &entry = log.entries[kept.entry];
        if (!kept.Torn()) {
            lay(entry, 0, entry.sectors);
        }
        for (const blocklog::Span &span : kept.spans) {
            lay(entry, span.first, span.count);
        }
    }
    return image;
}

// The entries overlap so that their order shows: entry 4 covers sector 1 of entry 0, and entry 5
// covers sector 10 of entry 1. Fill gives each sector here its own byte value, so a missing or
// misplaced write changes the image. The discard falls on random bytes of the start image, where
// its zeros can be seen.
LogWriter Writes() {
    LogWriter writer;
    writer.Fill(0, 2);
    writer.Fill(9, 3);
    writer.Flush();
    writer.Discard(4, 2);
    writer.Fill(1, 3);  // over the first write and the start image
    writer.Fill(10, 1, blocklog::kFua);
    writer.Fill(14, 2);  // into the last sector of the hole and the tail
    return writer;
}

TEST(BlocklogStateImage, ByteForByteAsLaidByHand) {
    Scratch scratch;
    const std::string start = StartImage(scratch / "start.img");
    const LogWriter writer = Writes();
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"), start.size());
    const blocklog::DiskCuts cuts = blocklog::EnumerateCuts(log, {0, log.entries.size()}, {4, 9});
    ASSERT_GT(cuts.states.size(), 20u);
    std::set<std::string> images;
    for (const blocklog::CutState &state : cuts.states) {
        SCOPED_TRACE(state.name + ": " + blocklog::Describe(state));
        // The same state.img is written for each state, so bytes left from the one before would
        // show as a difference.
        blocklog::WriteStateImage(log, state, scratch / "start.img", scratch / "state.img");
        const std::string image = blocklog_test::Load(scratch / "state.img");
        EXPECT_EQ(image, ByHand(start, writer, log, state));
        images.insert(image);
    }
    EXPECT_EQ(images.size(), cuts.states.size()) << "two states, one image";
    EXPECT_EQ(blocklog_test::Load(scratch / "start.img"), start) << "the start is left alone";
}

TEST(BlocklogStateImage, AWriteBeyondTheImageIsRefused) {
    Scratch scratch;
    StartImage(scratch / "start.img");
    LogWriter writer;
    writer.Fill(kSectors - 1, 2);
    // The log is read without a disk size, so the reader accepts the write to sectors 15 and 16,
    // and the refusal has to come from WriteStateImage.
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"));
    const blocklog::CutState state{std::nullopt, {{0, {}}}, "start-all"};
    EXPECT_THROW(
        blocklog::WriteStateImage(log, state, scratch / "start.img", scratch / "state.img"),
        std::runtime_error);
}

TEST(BlocklogStateImage, ARunLaidOutWithItsManifest) {
    Scratch scratch;
    StartImage(scratch / "a.img");
    StartImage(scratch / "b.img");
    LogWriter a = Writes();
    // One mark in each log makes two windows, 0 and 1; the second disk has no write after its
    // mark.
    a.Mark("sync-1");
    a.Fill(3, 1);
    LogWriter b;
    b.Fill(2, 2);
    b.Mark("sync-1");
    a.Save(scratch / "a.log");
    b.Save(scratch / "b.log");
    const blocklog::CrossOptions options = {{2, 4}, 3, 50};
    const std::size_t written =
        blocklog::WriteStates({{"boot", scratch / "a.img", scratch / "a.log"},
                               {"data", scratch / "b.img", scratch / "b.log"}},
                              scratch / "out", options);
    std::istringstream manifest(blocklog_test::Load(scratch / "out/states.tsv"));
    std::string line;
    std::getline(manifest, line);
    EXPECT_EQ(line, "name\twindow\tboot\tdata");
    const std::vector<blocklog::DiskLog> disks = {{"boot", blocklog::ReadLog(scratch / "a.log")},
                                                  {"data", blocklog::ReadLog(scratch / "b.log")}};
    std::size_t rows = 0;
    for (std::size_t w = 0; w < 2; ++w) {
        for (const blocklog::CrossState &state : blocklog::WindowStates(disks, w, options)) {
            ASSERT_TRUE(std::getline(manifest, line));
            EXPECT_EQ(line, state.name + "\t" + std::to_string(w) + "\t" +
                                blocklog::Describe(state.disks[0]) + "\t" +
                                blocklog::Describe(state.disks[1]));
            blocklog::WriteStateImage(disks[1].log, state.disks[1], scratch / "b.img",
                                      scratch / "expected.img");
            EXPECT_EQ(blocklog_test::Load(scratch / ("out/" + state.name + "/data.img")),
                      blocklog_test::Load(scratch / "expected.img"));
            EXPECT_TRUE(std::filesystem::exists(scratch / ("out/" + state.name + "/boot.img")));
            ++rows;
        }
    }
    // Each computed state has taken one row by now, so a line still left would belong to no state.
    EXPECT_FALSE(std::getline(manifest, line)) << line;
    EXPECT_EQ(written, rows);
    // With no states the loops would compare nothing and still pass; the minimum rules that out.
    EXPECT_GT(rows, 10u);
}

}  // namespace
