// When each logged write was given to its disk: the guest's trace read, each logged write
// matched with the bio it came from (split on its way down, or one of several of the same
// sectors), and a window's cut reaching the writes the log has only at a later flush.
#include "issue_trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cross_disk.h"
#include "log_fixture.h"

namespace {

using blocklog_test::LogWriter;
using blocklog_test::Scratch;

// Checks, with small hand-made input, the three steps that tie a logged write to a window.
// ReadIssueTrace turns the trace text into a list of writes per disk, each with its window;
// IssueWindows carries those windows over to the log's entries; WindowRange uses them to find
// writes that the log holds only after a window's end. Each step gets literal input, so no test
// leans on another step's result.
constexpr char kHeader[] = "device keloboot1 253:0\ndevice md2 253:2\nlost 0\n# tracer: nop\n";

// The device is given as major,minor with a comma while the header declares it with a colon, so
// the reader must match 253,0 to 253:0.
std::string Queued(const std::string &device, const std::string &rwbs, int sector, int sectors) {
    return "  updater-136 [000] ..... 4.7: block_bio_queue: " + device + " " + rwbs + " " +
           std::to_string(sector) + " + " + std::to_string(sectors) + " [updater]\n";
}

std::string Marked(int n) {
    return "  updater-136 [000] ..... 4.8: tracing_mark_write: sync-" + std::to_string(n) + "\n";
}

TEST(BlocklogIssueTrace, EachDisksWritesInTheWindowTheyWereGivenIn) {
    Scratch scratch;
    // A write's window is the number of the last mark before it, or 0 before the first. Each disk
    // has three lines here and keeps two, since the read and the flush of 0 sectors leave no
    // record.
    const std::string trace = std::string(kHeader) + Queued("253,0", "WS", 0, 1) +
                              Queued("253,0", "R", 8, 8) + Queued("253,2", "FWS", 0, 0) +
                              Marked(1) + Queued("253,2", "WM", 16, 8) + Marked(2) +
                              Queued("253,0", "W", 0, 1) + Queued("253,2", "DS", 40, 4);
    const auto disks = blocklog::ReadIssueTrace(blocklog_test::Save(scratch / "trace", trace));
    ASSERT_EQ(disks.size(), 2u);
    const auto &boot = disks.at("keloboot1");
    ASSERT_EQ(boot.size(), 2u) << "reads and empty flushes are not writes";
    EXPECT_EQ(boot[0].window, 0u);
    EXPECT_EQ(boot[1].window, 2u);
    const auto &volume = disks.at("md2");
    ASSERT_EQ(volume.size(), 2u);
    EXPECT_EQ(volume[0].sector, 16u);
    EXPECT_EQ(volume[0].window, 1u);
    EXPECT_EQ(volume[1].sectors, 4u) << "a discard changes sectors too";
}

TEST(BlocklogIssueTrace, ATraceThatCannotBeTrustedIsRefused) {
    Scratch scratch;
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"events lost", "device keloboot1 253:0\nlost 12\n"},
        {"a mark skipped", std::string(kHeader) + Marked(1) + Marked(3)},
        {"an undeclared device", std::string(kHeader) + Queued("253,7", "W", 0, 1)},
        {"a line cut short", std::string(kHeader) + "x: block_bio_queue: 253,0 W 12\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(blocklog::ReadIssueTrace(blocklog_test::Save(scratch / "t", c.text)),
                     std::runtime_error);
    }
    EXPECT_THROW(blocklog::ReadIssueTrace(scratch / "missing"), std::runtime_error);
}

TEST(BlocklogIssueTrace, LoggedWritesMatchTheBiosTheyCameFrom) {
    Scratch scratch;
    LogWriter writer;
    writer.Fill(0, 1);  // 0: sector 0, given twice
    writer.Fill(4, 2);  // 1: one half of a split bio
    writer.Mark("sync-1");
    writer.Fill(6, 2);  // 3: its other half
    writer.Fill(0, 1);  // 4
    writer.Flush();
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"));
    // Each bio is sector, sectors, window. {4, 4, 0} covers sectors 4 to 7 and so answers for
    // entries 1 and 3; entry 3 gets window 0 although the log has it after sync-1. The two bios of
    // sector 0 are used in order: entry 0 takes window 0, entry 4 window 1.
    const std::vector<blocklog::Issued> issued = {{0, 1, 0}, {4, 4, 0}, {0, 1, 1}};
    EXPECT_EQ(blocklog::IssueWindows(log, issued),
              (std::vector<std::size_t>{0, 0, blocklog::kNotAWrite, 0, 1, blocklog::kNotAWrite}));
    EXPECT_THROW(blocklog::IssueWindows(log, {{0, 1, 0}, {4, 4, 0}}), std::runtime_error)
        << "sector 0 written twice, given once";
}

TEST(BlocklogIssueTrace, AWindowReachesTheWritesGivenInItThatTheLogHasLater) {
    // sync-1, then a write the log holds until the flush after sync-3.
    const std::vector<std::size_t> marks = {0, 2, 3};
    // Entry 4 was given in window 1 but lies past the last mark, at entry 3, so the log has it in
    // window 3. Entry 1 was given in window 5, later than the windows asked for, so it is not
    // early in them.
    const std::vector<std::size_t> issued = {blocklog::kNotAWrite, 5, blocklog::kNotAWrite,
                                             blocklog::kNotAWrite, 1, blocklog::kNotAWrite};
    EXPECT_EQ(blocklog::WindowRange(marks, 1, 6, issued).early, std::vector<std::size_t>{4});
    EXPECT_EQ(blocklog::WindowRange(marks, 0, 6, issued).early, std::vector<std::size_t>{})
        << "not given yet before sync-1";
    EXPECT_EQ(blocklog::WindowRange(marks, 3, 6, issued).early, std::vector<std::size_t>{})
        << "in the range of the last window itself";
    EXPECT_EQ(blocklog::WindowRange(marks, 1, 6).early, std::vector<std::size_t>{})
        << "no trace, no early writes";
}

}  // namespace
