// Reading the version records: the successful reads, which log nothing. Failures log their
// reason, so they are shown in the simulated appliance (version_gate_appliance_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater/base/version.h"
#include "updater/updater.h"

namespace {

// Writes version files into a temporary directory, has the two readers fill a record from them and
// checks the fields. The fixture makes a fresh directory before each test and removes it
// afterwards. A test writes its files first and then passes the directory to a reader, as the
// system's root or as the release directory.
class VersionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "version-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the real name is known only after the
        // call and is copied to the member then.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The system reader looks below this directory, and an output stream does not create
        // missing directories.
        std::filesystem::create_directories(dir_ + "/etc.defaults");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string &name, const std::string &content) {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a reader opens the file.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::string dir_;
};

TEST_F(VersionFiles, SystemRecord) {
    Write("etc.defaults/keloinfo.conf", "unique=\"kelo_x86_ks100\"\nos_name=\"KeloOS\"\n");
    // With a minor of 123 the record keeps 123, but the combined version is 6 * 100 + 23 = 623.
    Write("etc.defaults/VERSION",
          "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"3\"\n"
          "productversion=\"6.2.3\"\nbuildnumber=\"25556\"\n");
    SystemVersionInfo info{};
    int code = 0;
    ASSERT_EQ(GetSystemVersionInfo(dir_.c_str(), &info, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 123);
    EXPECT_EQ(info.version, 623) << "only the minor remainder 100 counts";
    EXPECT_EQ(info.build, 25556);
    EXPECT_EQ(info.buildPhase, 3);
    EXPECT_STREQ(info.productVersion, "6.2.3");
    EXPECT_STREQ(info.unique, "kelo_x86_ks100");
    EXPECT_STREQ(info.osName, "KeloOS");
}

TEST_F(VersionFiles, SystemRecordWithoutOptionalFields) {
    // No product version, a phase that is not a number, an os name too long for its buffer.
    Write("etc.defaults/keloinfo.conf", "unique=u\nos_name=LongerThan8\n");
    // Values are accepted without quotes too. A phase of "beta" reads as 0 and the overlong os
    // name gives way to "OVX", neither failing the read.
    Write("etc.defaults/VERSION",
          "majorversion=5\nminorversion=2\nbuildphase=beta\nbuildnumber=5565\n");
    SystemVersionInfo info{};
    int code = 0;
    ASSERT_EQ(GetSystemVersionInfo(dir_.c_str(), &info, &code), 0);
    EXPECT_EQ(info.version, 502);
    EXPECT_EQ(info.buildPhase, 0);
    EXPECT_STREQ(info.productVersion, "");
    EXPECT_STREQ(info.osName, "OVX");
}

TEST_F(VersionFiles, PatchRecord) {
    // 5000000000 does not fit in 32 bits, and sizes of 0 and -1 come back as written.
    Write("VERSION",
          "unique=\"kelo_x86_ks100\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
          "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"41890\"\n"
          "extractsize=\"5000000000\"\npackageextractsize=\"1024\"\n"
          "indexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"-1\"\n");
    PatchVersionInfo info{};
    int code = 0;
    ASSERT_EQ(GetPatchVersionInfo(dir_.c_str(), &info, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(info.unique, "kelo_x86_ks100");
    EXPECT_STREQ(info.productVersion, "7.0.1");
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 0);
    EXPECT_EQ(info.version, 700);
    EXPECT_EQ(info.buildPhase, 1);
    EXPECT_EQ(info.build, 41890);
    EXPECT_EQ(info.extractSize, 5000000000LL) << "sizes are 64-bit";
    EXPECT_EQ(info.packageExtractSize, 1024);
    EXPECT_EQ(info.indexDbExtractSize, 0);
    EXPECT_EQ(info.hdPackImgExtractSize, -1);
}

}  // namespace
