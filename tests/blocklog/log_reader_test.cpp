// Reading a write log: what each kind of entry carries, a super block whose count lags
// behind, where an uncounted tail ends, and the logs that are refused.
#include "log_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log_fixture.h"

namespace {

using blocklog_test::LogWriter;
using blocklog_test::Scratch;

// Builds logs with LogWriter, reads them back with ReadLog and compares entries, offsets and data
// with what the writer was told. The super block's count splits a log in two: an entry within the
// count must be whole and inside the disk or the read throws, while a bad entry past it just ends
// the log. The tests lower the count, cut the bytes or pass a disk size to reach both sides of
// that line.
TEST(BlocklogReader, EveryKindOfEntry) {
    Scratch scratch;
    LogWriter writer;
    writer.Fill(8, 2);
    writer.Fill(3, 1, blocklog::kFua | blocklog::kMetadata);
    writer.Discard(100, 50);
    writer.Flush();
    writer.Mark("sync-1");
    // The flush flag on a write with sectors does not make it a flush entry: it keeps its data and
    // is described as a write, unlike entry 3.
    writer.Fill(20, 3, blocklog::kFlush | blocklog::kFua);
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"));
    ASSERT_EQ(log.entries.size(), 6u);
    EXPECT_EQ(log.sectorSize, 512u);
    const std::vector<std::string> lines = {"0 write 8+2",      "1 write,fua,metadata 3+1",
                                            "2 discard 100+50", "3 flush",
                                            "4 mark sync-1",    "5 write,flush,fua 20+3"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(blocklog::Describe(log.entries[i]), lines[i]);
        EXPECT_EQ(log.entries[i].index, i);
    }
    EXPECT_EQ(log.entries[4].mark, "sync-1");
    EXPECT_FALSE(log.entries[2].Changes() && log.entries[2].dataOffset != 0)
        << "a discard carries no data blocks";
    // The writer keeps bytes only for entries made by Write or Fill; asking it for those of entry
    // 2, 3 or 4 would throw.
    for (std::size_t i : {0u, 1u, 5u}) {
        EXPECT_EQ(blocklog::ReadData(log, log.entries[i]), writer.Data(i)) << "entry " << i;
    }
    // The super block, two writes with their data, then one block each for the discard (its 50
    // sectors are not in the log), the flush, the mark and the last write's header.
    EXPECT_EQ(log.entries[5].dataOffset, 512u * (1 + 3 + 2 + 1 + 1 + 1 + 1));
}

TEST(BlocklogReader, SectorSizeFromTheSuperBlock) {
    Scratch scratch;
    LogWriter writer(4096);
    writer.Fill(2, 2);
    writer.Mark("m");
    const blocklog::Log log = blocklog::ReadLog(writer.Save(scratch / "log"), 16 * 4096);
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.sectorSize, 4096u);
    // The super block and the entry's header each take one whole sector of 4096 bytes, so the data
    // starts at 8192.
    EXPECT_EQ(log.entries[0].dataOffset, 2u * 4096);
    EXPECT_EQ(blocklog::ReadData(log, log.entries[0]), writer.Data(0));
    EXPECT_EQ(log.entries[1].mark, "m");
}

// The super block is rewritten only at some entries: what follows its count is read on while
// it can be an entry.
TEST(BlocklogReader, ReadsOnPastTheCountUntilTheTailEnds) {
    LogWriter counted;
    counted.Fill(0, 2);
    counted.Flush();
    counted.Count(1);
    const auto with = [&counted](std::uint64_t sector, std::uint64_t sectors) {
        // The copy keeps the count of 1, so the flush and the added write both lie past it, and
        // each case starts from the same two entries.
        LogWriter more = counted;
        more.Fill(sector, sectors);
        return more.Bytes();
    };
    // Five blocks come before the added write: super block, header, two data blocks and the flush.
    // Cutting with(6, 4) to nine blocks leaves its header and three of its four data blocks, so it
    // is dropped. On a disk of 20 sectors, 19+2 would end at 21 and is dropped, while 18+2 ends at
    // 20 and stays.
    const struct {
        const char *name;
        std::string bytes;
        std::uint64_t diskBytes;  // 0: unknown
        std::size_t entries;
    } cases[] = {
        {"the file ends after an uncounted entry", with(4, 1), 0, 3},
        {"zeroes after it", with(4, 1) + std::string(4096, '\0'), 64 * 512, 3},
        {"a header cut short after it", with(4, 1) + std::string(100, '\x01'), 0, 3},
        {"a write whose data runs past the file", with(6, 4).substr(0, 3 * 512 + 2 * 512 + 4 * 512),
         0, 2},
        {"a write beyond the disk", with(19, 2), 20 * 512, 2},
        {"a write up to the disk's end", with(18, 2), 20 * 512, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        blocklog_test::Save(scratch / "log", c.bytes);
        const blocklog::Log log = blocklog::ReadLog(scratch / "log", c.diskBytes);
        EXPECT_EQ(log.counted, 1u);
        EXPECT_EQ(log.entries.size(), c.entries);
    }
}

TEST(BlocklogReader, RefusesMalformedLogs) {
    LogWriter writer;
    writer.Fill(0, 4);
    writer.Mark("sync-1");
    // Seven blocks: super block, a header with four data blocks, and the mark's header. Keeping
    // five loses the last data block of entry 0; keeping six loses all of entry 1. Bytes 24 to 27
    // hold the sector size, low byte first, so 00 03 00 00 reads as 768.
    const std::string good = writer.Bytes();
    const struct {
        const char *name;
        std::string bytes;
        std::uint64_t diskBytes;
        const char *reason;
    } cases[] = {
        {"empty", "", 0, "shorter than a super block"},
        {"foreign", std::string(4096, 'x'), 0, "bad magic"},
        {"counted entry cut short", good.substr(0, 512 + 512 + 3 * 512), 0,
         "entry 0 of 2 is cut short"},
        {"counted entry missing", good.substr(0, 512 + 5 * 512), 0, "entry 1 of 2"},
        {"counted write beyond the disk", good, 2 * 512, "beyond the disk"},
        {"bad sector size",
         good.substr(0, 24) + std::string("\x00\x03\x00\x00", 4) + good.substr(28), 0,
         "bad sector size 768"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        blocklog_test::Save(scratch / "log", c.bytes);
        try {
            blocklog::ReadLog(scratch / "log", c.diskBytes);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(scratch / "log"), std::string::npos);
        }
    }
}

}  // namespace
