// The volume table reader on tables in a private directory: the row format, the skipping of
// malformed rows and the filter protocol. The reader of the fixed table path is exercised in
// the simulated appliance (volume_appliance_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/volumes/volume_internal.h"
#include "key_value_test_util.h"

namespace {

using kv_test::TempDir;
using kv_test::WriteFile;

// "device mount status task containerType location" per entry, in chain order.
std::vector<std::string> Describe(const VolTabEntry *entries) {
    // Shows containerType before location, although a table row has its loc- column before its
    // cnr- column. In "1 1 2 1" the last two numbers are therefore containerType 2 and location 1.
    std::vector<std::string> rows;
    for (const VolTabEntry *e = entries; e != nullptr; e = e->next) {
        rows.push_back(std::string(e->devicePath) + " " + e->mountPoint + " " +
                       std::to_string(e->status) + " " + std::to_string(e->task) + " " +
                       std::to_string(e->containerType) + " " + std::to_string(e->location));
    }
    return rows;
}

// Gives each test a table of its own in a private directory and owns the chain read from it.
// Whatever entries_ points to at the end is released in TearDown, so a test that aims it at a
// local object must set it to null before returning.
class VolumeTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the assertion below, because GoogleTest runs TearDown even after a fatal
        // failure in SetUp, and TearDown then needs the real mask.
        saved_ = setlogmask(LOG_MASK(LOG_EMERG));
        ASSERT_FALSE(dir_.Path().empty());
    }
    void TearDown() override {
        TLIBCVolumeTableFree(entries_);
        setlogmask(saved_);
    }

    // Writes the table and reads it straight back into entries_. Intended for one call per test:
    // the result replaces the pointer, and TearDown releases just the chain it holds last.
    int Read(const std::string &content, const TLIBVolTabFilter *filter = nullptr) {
        WriteFile(Table(), content);
        return kelo::ReadVolumeTable(Table().c_str(), &entries_, filter);
    }
    std::string Table() const { return dir_ / "volumetab"; }

    TempDir dir_;
    VolTabEntry *entries_ = nullptr;

  private:
    int saved_ = 0;
};

// The rows also vary their layout: a tab or several blanks between columns, blanks at both ends,
// and a last line without a newline. The chain starts with the last row of the file, so the
// expected list runs from sdr1 back to md2.
TEST_F(VolumeTable, ReadsEveryColumnInReverseFileOrder) {
    ASSERT_EQ(Read("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                   "/dev/md3\t/volume2  crashed building loc-eunit cnr-eunit\n"
                   "  /dev/sdq1 /volumeUSB1/usbshare1-1 normal none loc-usb cnr-cross  \n"
                   "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-whatever"),
              0);
    EXPECT_EQ(Describe(entries_), (std::vector<std::string>{
                                      "/dev/sdr1 /volumeSATA1/satashare 1 1 8 8",
                                      "/dev/sdq1 /volumeUSB1/usbshare1-1 1 1 1 4",
                                      "/dev/md3 /volume2 2 2 4 2",
                                      "/dev/md2 /volume1 1 1 2 1",
                                  }));
}

// One valid row comes last, which proves that the reader goes on after each kind of bad row: too
// few columns, too many, an unknown location, an empty line and a keyword in the wrong case.
TEST_F(VolumeTable, SkipsMalformedRowsAndReadsTheRest) {
    TLIBCErrSet(0, "", 0);
    ASSERT_EQ(Read("/dev/md2 /volume1 normal none loc-internal\n"                     // five
                   "/dev/md3 /volume2 normal none loc-internal cnr-internal extra\n"  // seven
                   "/dev/md4 /volume4 normal none loc-cloud cnr-internal\n"           // location
                   "\n"
                   "/dev/md5 /volume5 normal none LOC-INTERNAL cnr-internal\n"  // case matters
                   "/dev/md6 /volume6 normal none loc-internal cnr-internal\n"),
              0);
    EXPECT_EQ(Describe(entries_), (std::vector<std::string>{"/dev/md6 /volume6 1 1 2 1"}));
    // The bad location is the one row failure that leaves a code behind.
    EXPECT_EQ(TLIBCErrGet(), ERR_VOLTAB);
    EXPECT_STREQ(TLIBCErrGetFile(), "volume_table_enum");
}

// The paths are 205 and 209 bytes long, and the whole row about 450, well below the 1023 bytes the
// line reader takes at once. The cut seen here thus comes from the entry's fields and not from the
// line being split.
TEST_F(VolumeTable, CutsLongPathsTo127Bytes) {
    std::string device = "/dev/" + std::string(200, 'd');
    std::string mount = "/volume1/" + std::string(200, 'm');
    ASSERT_EQ(Read(device + " " + mount + " normal none loc-internal cnr-internal\n"), 0);
    ASSERT_NE(entries_, nullptr);
    EXPECT_EQ(std::string(entries_->devicePath), device.substr(0, 127));
    EXPECT_EQ(std::string(entries_->mountPoint), mount.substr(0, 127));
}

// A return of 0 with the pointer unchanged is what tells a missing table from an empty one. Read
// is not used because it would create the file; the path stays free for the mkdir that then puts a
// directory there.
TEST_F(VolumeTable, MissingOrIrregularTableIsNoVolumesAndLeavesTheResult) {
    VolTabEntry sentinel{};
    entries_ = &sentinel;
    EXPECT_EQ(kelo::ReadVolumeTable(Table().c_str(), &entries_, nullptr), 0);
    EXPECT_EQ(entries_, &sentinel);
    ASSERT_EQ(mkdir(Table().c_str(), 0755), 0);
    EXPECT_EQ(kelo::ReadVolumeTable(Table().c_str(), &entries_, nullptr), 0);
    EXPECT_EQ(entries_, &sentinel);
    // sentinel lives on the stack, so TearDown must not be handed its address.
    entries_ = nullptr;
}

// In contrast to a missing table, one that exists without rows does write the result, replacing
// the sentinel with null.
TEST_F(VolumeTable, EmptyTableIsAnEmptyChain) {
    VolTabEntry sentinel{};
    entries_ = &sentinel;
    ASSERT_EQ(Read(""), 0);
    EXPECT_EQ(entries_, nullptr);
}

TEST_F(VolumeTable, RefusesAMissingResult) {
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCVolumeTableEnum(nullptr, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A filter that answers from a script, one answer per call, and records what it saw.
struct Script {
    std::vector<int> answers;
    std::vector<std::string> seen;
};

// The number of entries seen so far is the index of the answer, so it has to be taken before the
// push. Calls beyond the end of the script keep their entry.
int Scripted(const VolTabEntry *entry, void *argument) {
    auto *script = static_cast<Script *>(argument);
    std::size_t call = script->seen.size();
    script->seen.push_back(entry->mountPoint);
    return call < script->answers.size() ? script->answers[call] : TLIB_VOLTAB_FILTER_KEEP;
}

// The rows are numbered in file order, the order in which the filter is asked, so answers[0]
// decides on /volume1 and answers[3] on /volume4.
constexpr char kFourVolumes[] =
    "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"
    "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
    "/dev/md4 /volume4 normal none loc-internal cnr-internal\n";

std::vector<std::string> Mounts(const VolTabEntry *entries) {
    std::vector<std::string> mounts;
    for (const VolTabEntry *e = entries; e != nullptr; e = e->next) {
        mounts.push_back(e->mountPoint);
    }
    return mounts;
}

// calls is the number of rows the filter must be asked about. It falls below four when an answer
// ends the reading early.
struct FilterCase {
    const char *name;
    std::vector<int> answers;
    int result;
    std::vector<std::string> kept;  // chain order
    std::size_t calls;
};

void PrintTo(const FilterCase &c, std::ostream *os) {
    *os << c.name;
}

class VolumeTableFilter : public VolumeTable, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(VolumeTableFilter, FollowsTheAnswers) {
    const FilterCase &c = GetParam();
    Script script{c.answers, {}};
    const TLIBVolTabFilter filter{Scripted, &script};
    // A stack object as the starting result makes both outcomes visible: success has to replace
    // the pointer, an abort has to leave it.
    VolTabEntry sentinel{};
    entries_ = &sentinel;
    ASSERT_EQ(Read(kFourVolumes, &filter), c.result);
    EXPECT_EQ(script.seen.size(), c.calls);
    if (c.result == 0) {
        EXPECT_EQ(Mounts(entries_), c.kept);
    } else {
        // Aborted: what was built is released (the sanitizer build checks) and the result is
        // left alone.
        EXPECT_EQ(entries_, &sentinel);
        // The pointer still holds the local sentinel, which TearDown must not free.
        entries_ = nullptr;
    }
}

// The answers are 0 keep, 1 skip, 2 stop and 3 abort. With {1, 0, 2, 0} volume1 is skipped,
// volume2 kept, and volume3 kept as the last one; volume4 is not offered, giving three calls and
// the chain volume3, volume2. Stop therefore includes its own entry, while abort drops even those
// kept before it.
INSTANTIATE_TEST_SUITE_P(
    Answers, VolumeTableFilter,
    ::testing::Values(
        FilterCase{"KeepAll", {0, 0, 0, 0}, 0, {"/volume4", "/volume3", "/volume2", "/volume1"}, 4},
        FilterCase{"UnknownAnswersKeep",
                   {7, -1, 4, 0},
                   0,
                   {"/volume4", "/volume3", "/volume2", "/volume1"},
                   4},
        FilterCase{"Skip", {1, 0, 1, 0}, 0, {"/volume4", "/volume2"}, 4},
        FilterCase{"StopKeepsAndEnds", {1, 0, 2, 0}, 0, {"/volume3", "/volume2"}, 3},
        FilterCase{"StopFirst", {2}, 0, {"/volume1"}, 1},
        FilterCase{"AbortAfterKept", {0, 0, 3}, -1, {}, 3},
        FilterCase{"AbortFirst", {3}, -1, {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeTable, LocationFilterKeepsSharedBitsAndAbortsOnNothing) {
    // The filter reads this mask through a pointer, so it must stay alive until the read below is
    // done. An entry is kept when its location shares a bit with it.
    int internal = TLIB_VOL_LOC_INTERNAL | TLIB_VOL_LOC_EUNIT;
    VolTabEntry entry{};
    entry.location = TLIB_VOL_LOC_EUNIT;
    EXPECT_EQ(kelo::LocationFilter(&entry, &internal), TLIB_VOLTAB_FILTER_KEEP);
    entry.location = TLIB_VOL_LOC_USB;
    EXPECT_EQ(kelo::LocationFilter(&entry, &internal), TLIB_VOLTAB_FILTER_SKIP);
    EXPECT_EQ(kelo::LocationFilter(nullptr, &internal), TLIB_VOLTAB_FILTER_ABORT);

    const TLIBVolTabFilter filter{kelo::LocationFilter, &internal};
    ASSERT_EQ(Read("/dev/sdq1 /volumeUSB1/usbshare1-1 normal none loc-usb cnr-cross\n"
                   "/dev/md3 /volume3 normal none loc-eunit cnr-eunit\n"
                   "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-cross\n"
                   "/dev/md1 /volume1 normal none loc-internal cnr-internal\n",
                   &filter),
              0);
    EXPECT_EQ(Mounts(entries_), (std::vector<std::string>{"/volume1", "/volume3"}));
}

TEST_F(VolumeTable, LongLinesAreReadInPieces) {
    // The line reader hands over at most 1023 bytes at a time, and each piece is a row of its
    // own: here the first piece holds all six columns and the tail ("x") is skipped.
    std::string longRow =
        "/dev/md7 /volume7 normal none loc-internal cnr-internal" + std::string(1100, ' ') + "x\n";
    // The long row has 55 bytes of columns, 1100 blanks, then "x" and a newline, 1157 bytes in
    // total. The first piece takes the columns and 968 blanks; the second has the other 132 blanks
    // and the "x", a single column, and is skipped as malformed.
    ASSERT_EQ(Read("/dev/md1 /volume1 normal none loc-internal cnr-internal\n" + longRow +
                   "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"),
              0);
    EXPECT_EQ(Mounts(entries_), (std::vector<std::string>{"/volume2", "/volume7", "/volume1"}));
}

}  // namespace
