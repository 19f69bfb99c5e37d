// Rehearsals of the sample release, built by the release builder, on the sample appliances:
// it passes on each; and broken one way at a time, it fails on an appliance with the exit
// status the updater gives for that breakage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "rehearse.h"
#include "release_build.h"
#include "release_list.h"
#include "release_test_util.h"

namespace fs = std::filesystem;
using namespace release_test;

namespace {

const fs::path kSample = fs::path(SOURCE_DIR) / "tools/sample";

// The sample release, built into a directory of its own that goes with it.
class SampleRelease {
  public:
    SampleRelease() {
        char dir[] = "/tmp/rehearse-test-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::vector<std::string> refusals;
        EXPECT_TRUE(release::BuildRelease(kSample / "release.conf", Dir(), &refusals, UPDATER_BIN))
            << (refusals.empty() ? "" : refusals[0]);
    }
    ~SampleRelease() { fs::remove_all(dir_); }
    SampleRelease(const SampleRelease &) = delete;
    SampleRelease &operator=(const SampleRelease &) = delete;

    fs::path Dir() const { return dir_ / "release"; }
    // A description of its own beside the release.
    std::string Appliance(const std::string &name, const std::string &text) const {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    // The list again after a file of the release was changed on purpose.
    void Relist() const {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"zImage", "zImage"},
            {"rd.gz", "rd.gz"},
            {"grub_cksum.kelo", "grub_cksum.kelo"},
            {"vendor", "vender"},
            {"vender", "vender"},
            {"hda1.tgz", "hda1.tgz"},
            {"updater", "updater"},
            {"VERSION", "VERSION"},
            {"KeloBootLoader.efi", "KeloBootLoader.efi"},
            {"GRUB_VER", "GRUB_VER"}};
        std::string error;
        EXPECT_TRUE(release::WriteChecksumList(Dir(), entries, false, &error)) << error;
    }

  private:
    fs::path dir_;
};

// The updater's runs go through env with the call recorder preloaded, which skips the pauses
// of whole seconds (the wait before each read-back) as in the update tests; a sanitized
// program's runtime must accept the library loaded before it.
std::vector<std::string> WithoutPauses() {
    const char *asan = getenv("ASAN_OPTIONS");
    return {"/usr/bin/env", std::string("LD_PRELOAD=") + CALL_RECORDER_LIB,
            std::string("ASAN_OPTIONS=") +
                (asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
                "verify_asan_link_order=0"};
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(Rehearsal, TheBuiltSampleReleasePassesOnEverySampleAppliance) {
    SampleRelease release;
    for (const char *appliance : {"ovx-6.2.conf", "ovx-6.2-raid.conf", "ovx-7.0-emmc.conf"}) {
        SCOPED_TRACE(appliance);
        // The first as a release engineer runs it, the updater started by itself.
        const bool first = std::string(appliance) == "ovx-6.2.conf";
        release::Rehearsal r =
            release::Rehearse(release.Dir(), kSample / "appliances" / appliance, KELOPKG_BIN,
                              first ? std::vector<std::string>{} : WithoutPauses());
        EXPECT_TRUE(r.ok()) << r.report;
        EXPECT_NE(r.summary.find("update 0 (the update is done)"), std::string::npos) << r.summary;
        // The account: the verdict, the timeline to the result, what the update changed.
        EXPECT_NE(r.report.find("can_continue=yes"), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("ms  R:0:"), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("    replaced zImage ("), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("    added    KeloUpgrade.tar ("), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("Congratulations!!"), std::string::npos) << r.report;
    }
}

TEST(Rehearsal, ABrokenReleaseFailsWithTheUpdatersStatus) {
    const struct {
        const char *name;
        std::function<std::string(const SampleRelease &)> breakIt;  // the appliance to use
        int precheck;
        int update;
    } cases[] = {
        {"a list whose line does not match its image",
         [](const SampleRelease &r) {
             std::ofstream(r.Dir() / "zImage", std::ios::app) << "changed after the list";
             return (kSample / "appliances/ovx-6.2.conf").string();
         },
         0, 21},
        {"a required image missing",
         [](const SampleRelease &r) {
             fs::remove(r.Dir() / "rd.gz");
             return (kSample / "appliances/ovx-6.2.conf").string();
         },
         0, 19},
        {"an installed system too old for the release",
         [](const SampleRelease &r) {
             return r.Appliance("old.conf",
                                Replaced(Slurp(kSample / "appliances/ovx-6.2.conf"),
                                         "buildnumber=\"25556\"", "buildnumber=\"5000\""));
         },
         62, 20},
        {"an extract size smaller than the archive needs, on a volume without the room",
         [](const SampleRelease &r) {
             // 80 MB of text (no zeros, which xz would leave as holes) in a small archive,
             // declared as 1 KB: the room checks pass,
             // the extraction fills the 64 MiB volume.
             EXPECT_EQ(std::system(("yes kelo | head -c 83886080 | xz -1 -T2 -c > '" +
                                    (r.Dir() / "hda1.tgz").string() + "'")
                                       .c_str()),
                       0);
             std::string version = Slurp(r.Dir() / "VERSION");
             std::size_t at = version.find("extractsize=\"");
             std::size_t end = version.find('\n', at);
             std::ofstream(r.Dir() / "VERSION")
                 << version.replace(at, end - at, "extractsize=\"1\"");
             r.Relist();
             return r.Appliance(
                 "small.conf", Slurp(kSample / "appliances/ovx-6.2.conf") + "volume_size=\"64\"\n");
         },
         0, 26},
        {"an installed system newer than the release",
         [](const SampleRelease &r) {
             return r.Appliance("newer.conf",
                                Replaced(Slurp(kSample / "appliances/ovx-6.2.conf"),
                                         "buildnumber=\"25556\"", "buildnumber=\"50000\""));
         },
         0, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SampleRelease release;
        std::string appliance = c.breakIt(release);
        release::Rehearsal r =
            release::Rehearse(release.Dir(), appliance, KELOPKG_BIN, WithoutPauses());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.precheckStatus, c.precheck) << r.report;
        EXPECT_EQ(r.updateStatus, c.update) << r.report;
    }
}
