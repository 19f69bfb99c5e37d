// Classification of volume paths: the volume number and type of a mount point, and the root
// directory of the volume that holds a path.
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <string>

#include "core/core.h"

namespace {

// The parsers log unsupported paths at debug level; keep the host's log quiet.
class QuietLog : public ::testing::Test {
  protected:
    // setlogmask returns the mask it replaces, so this one call silences everything below
    // LOG_EMERG and also yields the value TearDown puts back. The mask belongs to the whole
    // process: without the restore, later tests would run under it too.
    void SetUp() override { saved_ = setlogmask(LOG_MASK(LOG_EMERG)); }
    void TearDown() override { setlogmask(saved_); }

  private:
    int saved_ = 0;
};

// One row of the table below. number and type matter only when result is 1; for an unsupported
// path the test compares against its own starting values, so the zeros in those rows are mere
// fillers.
struct PathCase {
    const char *name;
    const char *path;
    int result;  // 1 supported, 0 not
    int number;
    int type;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PathCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.path;
}

// WithParamInterface rather than TestWithParam, because QuietLog already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class VolumePathParse : public QuietLog, public ::testing::WithParamInterface<PathCase> {};

TEST_P(VolumePathParse, ClassifiesByPrefixAndNumber) {
    const PathCase &c = GetParam();
    // The -7 marks both fields as untouched: a supported path must replace it, an unsupported one
    // must leave it in place. A zero would not do, since 0 is a valid result for a path such as
    // "/volume".
    TLIBVolumePath parsed{-7, -7};
    ASSERT_EQ(TLIBCVolumePathParse(c.path, &parsed), c.result);
    if (c.result == 1) {
        EXPECT_EQ(parsed.number, c.number);
        EXPECT_EQ(parsed.type, c.type);
    } else {
        EXPECT_EQ(parsed.number, -7) << "an unsupported path leaves the result alone";
        EXPECT_EQ(parsed.type, -7);
    }
}

// The lambda at the end turns each row's name into the test name's suffix, so names must be unique
// and hold only letters, digits and underscores. Rows come in pairs that mark a border: "/volume"
// is supported with number 0 while "/volumeabc" is refused, and "/volume1x/share" is refused while
// "/volumeUSB7abc" still gives 7.
INSTANTIATE_TEST_SUITE_P(
    Volume, VolumePathParse,
    ::testing::Values(
        PathCase{"InternalShare", "/volume12/share", 1, 12, TLIB_VOL_TYPE_INTERNAL},
        PathCase{"InternalBare", "/volume3", 1, 3, TLIB_VOL_TYPE_INTERNAL},
        PathCase{"InternalNoNumber", "/volume", 1, 0, TLIB_VOL_TYPE_INTERNAL},
        PathCase{"InternalLetters", "/volumeabc", 0, 0, 0},
        PathCase{"InternalDigitsThenLetters", "/volume1x/share", 0, 0, 0},
        PathCase{"Snapshot", "/volume1.snap_3/x", 0, 0, 0},
        PathCase{"X", "/volumeX4/a", 1, 4, TLIB_VOL_TYPE_X},
        PathCase{"XLetters", "/volumeXa", 0, 0, 0},
        PathCase{"UsbShare", "/volumeUSB2/usbshare1-1", 1, 2, TLIB_VOL_TYPE_USB},
        // Only "/volume" and "/volumeX" insist on digits; the others take what digits there are.
        PathCase{"UsbNoNumber", "/volumeUSBshare", 1, 0, TLIB_VOL_TYPE_USB},
        PathCase{"UsbDigitsThenText", "/volumeUSB7abc", 1, 7, TLIB_VOL_TYPE_USB},
        PathCase{"Sata", "/volumeSATA3/satashare", 1, 3, TLIB_VOL_TYPE_SATA},
        PathCase{"SataShareVolume", "/volumeSATA/satashare1-2", 1, 0, TLIB_VOL_TYPE_SATA},
        PathCase{"Gluster", "/volumeGluster9/brick", 1, 9, TLIB_VOL_TYPE_GLUSTER},
        PathCase{"NotAVolume", "/tmp/volume1", 0, 0, 0}, PathCase{"Empty", "", 0, 0, 0},
        PathCase{"Relative", "volume1", 0, 0, 0},
        // A number beyond an int is no volume of this system, not a wrapped one.
        PathCase{"NumberTooBig", "/volume99999999999/share", 0, 0, 0},
        PathCase{"LargestNumber", "/volume2147483647", 1, 2147483647, TLIB_VOL_TYPE_INTERNAL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuietLog, VolumePathParseRefusesMissingArguments) {
    TLIBVolumePath parsed{};
    // Clears the last error, so the code checked below must come from the call in between.
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCVolumePathParse(nullptr, &parsed), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    // Both calls are expected to set the same code; without this second reset the value left by
    // the first would satisfy the second check.
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(TLIBCErrGetFile(), "volume_path_parse");
}

// One row for the root parser. A null root stands for a path that must fail, and type is then not
// compared.
struct RootCase {
    const char *name;
    const char *path;
    const char *root;  // null: no pattern matches
    int type;
};

void PrintTo(const RootCase &c, std::ostream *os) {
    *os << c.path;
}

class VolumeRootPathParse : public ::testing::TestWithParam<RootCase> {};

TEST_P(VolumeRootPathParse, FindsTheVolumeRoot) {
    const RootCase &c = GetParam();
    TLIBVolumeRoot root{};
    // Seeds a nonzero error code, so that a failed match which set a code of its own or cleared
    // the old one would be noticed.
    TLIBCErrSet(0x1200, "before", 1);
    int result = TLIBCVolumeRootPathParse(c.path, &root);
    if (c.root == nullptr) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(TLIBCErrGet(), 0x1200) << "no pattern matching is not an error of its own";
        return;
    }
    // Fatal on purpose: after a failed parse the comparisons of root.path and root.type would say
    // nothing useful.
    ASSERT_EQ(result, 0);
    EXPECT_STREQ(root.path, c.root);
    EXPECT_EQ(root.type, c.type);
}

// The rows show how much of the path belongs to the root. An internal path ends at its first
// component, while a USB or SATA path needs the share as well, so "/volumeUSB1" alone has no root.
// Suffixes differ too: "usbshareX" is kept whole, "/volumeSATA/satashareZ" is cut back to
// "satashare", and "/volumeSATA1/satashareX/f" matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Volume, VolumeRootPathParse,
    ::testing::Values(
        // One case per pattern, in pattern order.
        RootCase{"Snapshot", "/volume1.snap_3/x", "/volume1.snap_3", TLIB_VOL_TYPE_INTERNAL},
        RootCase{"SnapshotItself", "/volume2.snap_10", "/volume2.snap_10", TLIB_VOL_TYPE_INTERNAL},
        RootCase{"Internal", "/volume1/share/dir/file", "/volume1", TLIB_VOL_TYPE_INTERNAL},
        RootCase{"InternalItself", "/volume1", "/volume1", TLIB_VOL_TYPE_INTERNAL},
        RootCase{"Gluster", "/volumeGluster2/brick/x", "/volumeGluster2", TLIB_VOL_TYPE_GLUSTER},
        RootCase{"X", "/volumeX1/a", "/volumeX1", TLIB_VOL_TYPE_X},
        RootCase{"UsbNumberedShare", "/volumeUSB1/usbshare1-2/dir", "/volumeUSB1/usbshare1-2",
                 TLIB_VOL_TYPE_USB},
        RootCase{"UsbNamedShare", "/volumeUSB3/usbshare/dir", "/volumeUSB3/usbshare",
                 TLIB_VOL_TYPE_USB},
        RootCase{"UsbShareWithSuffix", "/volumeUSB3/usbshareX", "/volumeUSB3/usbshareX",
                 TLIB_VOL_TYPE_USB},
        RootCase{"SataNumberedShare", "/volumeSATA1/satashare1-2/f", "/volumeSATA1/satashare1-2",
                 TLIB_VOL_TYPE_SATA},
        RootCase{"SataNamedShare", "/volumeSATA4/satashare/f", "/volumeSATA4/satashare",
                 TLIB_VOL_TYPE_SATA},
        RootCase{"SataShareVolume", "/volumeSATA/satashare1-2/f", "/volumeSATA/satashare1-2",
                 TLIB_VOL_TYPE_SATA},
        RootCase{"SataShareVolumePrefix", "/volumeSATA/satashareZ", "/volumeSATA/satashare",
                 TLIB_VOL_TYPE_SATA},
        // Near misses.
        RootCase{"UsbOtherShare", "/volumeUSB1/other/f", nullptr, 0},
        RootCase{"UsbNoShare", "/volumeUSB1/", nullptr, 0},
        RootCase{"UsbBare", "/volumeUSB1", nullptr, 0},
        RootCase{"SataOtherShare", "/volumeSATA1/satashareX/f", nullptr, 0},
        RootCase{"SataBare", "/volumeSATA/", nullptr, 0},
        RootCase{"NoNumber", "/volume/share", nullptr, 0},
        RootCase{"Letters", "/volumeabc/x", nullptr, 0},
        RootCase{"Elsewhere", "/tmp/volume1/x", nullptr, 0}, RootCase{"Empty", "", nullptr, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VolumeRootPathParseLimits, LongShareNameIsCutToTheRootBuffer) {
    // The share name is copied nowhere but into the 128-byte root, cut there.
    std::string share = "usbshare" + std::string(4000, 'n');
    std::string path = "/volumeUSB1/" + share + "/file";
    TLIBVolumeRoot root{};
    // Puts a non-zero byte where the terminator of a cut path belongs. The zeroed struct would
    // otherwise hide a parser that fills the buffer without ending the string.
    root.path[sizeof root.path - 1] = 'x';
    ASSERT_EQ(TLIBCVolumeRootPathParse(path.c_str(), &root), 0);
    // The expected text is one byte shorter than the buffer, leaving room for the terminator.
    // "/volumeUSB1/usbshare" takes 20 bytes, so the rest of the root is filled with the first of
    // the 4000 letters.
    EXPECT_EQ(std::string(root.path), ("/volumeUSB1/" + share).substr(0, TLIB_VOL_ROOT_SIZE - 1));
    EXPECT_EQ(root.type, TLIB_VOL_TYPE_USB);
}

TEST(VolumeRootPathParseLimits, RefusesMissingArguments) {
    TLIBVolumeRoot root{};
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCVolumeRootPathParse(nullptr, &root), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    TLIBCErrSet(0, "", 0);
    EXPECT_EQ(TLIBCVolumeRootPathParse("/volume1", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
