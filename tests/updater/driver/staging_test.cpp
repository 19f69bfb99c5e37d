// Staging of the new system on the target volume and the space checks before the update, end
// to end: the real binary from its release directory in a simulated appliance.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::PartitionSpec;
using kelosim::RunResult;
using updater_test::kReleaseDir;
using updater_test::kUpdaterInRelease;
using updater_test::RunProbe;
using updater_test::Update;
using updater_test::UpdateAppliance;

constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kStaged[][32] = {"KeloUpgrade.tar",        "KeloUpgrade.tar.part",
                                "KeloUpgrade.tar.gz",     "KeloUpgradePackages",
                                "KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz",
                                "sas_fw_upgrade_tool"};

std::string ReleaseVersion(long long extract, long long package = 0, long long indexDb = 0,
                           long long hdPack = 0) {
    return "unique=\"kelo_x86_ovx1000\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
           "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\nextractsize=\"" +
           std::to_string(extract) + "\"\npackageextractsize=\"" + std::to_string(package) +
           "\"\nindexdbextractsize=\"" + std::to_string(indexDb) +
           "\"\nkelohdpackimgextractsize=\"" + std::to_string(hdPack) + "\"\n";
}

// The fixture's appliance without the boot-media phase, unless a test needs it.
ApplianceSpec StagingAppliance(bool bootMedia = false) {
    ApplianceSpec layout = UpdateAppliance();
    if (!bootMedia) {
        layout.volumes[0].files.push_back({.path = "upd@te/noflashupdate", .content = ""});
    }
    return layout;
}

// Runs a shell script inside the appliance; its standard output.
std::string Shell(Appliance &appliance, const std::string &script) {
    RunResult r = appliance.Run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.ExitCode(), 0) << script << "\n" << r.err;
    return r.out;
}

// A real xz archive of size bytes of data (zeros compress to almost nothing) as the
// release's system archive; the data stays beside it for comparison.
void MakeSystemArchive(Appliance &appliance, long long bytes) {
    Shell(appliance, "head -c " + std::to_string(bytes) +
                         " /dev/zero | tr '\\0' 'k' > /tmp/hda1 && "
                         "/usr/bin/xz -1 -c /tmp/hda1 > " +
                         std::string(kReleaseDir) + "/hda1.tgz");
}

std::vector<std::string> Recorded(const Appliance &appliance, const std::string &prefix) {
    std::istringstream in(appliance.ReadFileOrEmpty("/tmp/calls"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

std::string FinalRecord(const Appliance &appliance) {
    std::smatch m;
    std::string bytes = appliance.ReadFileOrEmpty(kProgress);
    return std::regex_search(bytes, m, std::regex("^([A-Z]:-?[0-9]+):")) ? m[1].str() : bytes;
}

// The one-entry list beside a staged archive: the checksum tool's line for the name, then the
// sample position and sum.
void ExpectChecksumListFor(const Appliance &appliance, const std::string &name, std::size_t size) {
    EXPECT_TRUE(std::regex_match(
        appliance.ReadFileOrEmpty("/volume1/checksum.kelo"),
        std::regex(R"(\d+ )" + std::to_string(size) + " " +
                   std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") + R"( \d+ \d+\n)")))
        << appliance.ReadFileOrEmpty("/volume1/checksum.kelo");
}

// ---- The archive: extraction or move ---------------------------------------------------------

// The volume's free space is read inside the run just before the program starts, and the
// release's need is set against it, so the boundary is the exact one the program sees.
TEST(Staging, ExtractsWithTheReserveFreeAndMovesWithOneKilobyteLess) {
    constexpr long long kData = 300000;
    struct Case {
        const char *name;
        long long belowFree;  // need = free KB - this
        bool extracted;
    };
    for (const Case &c : {Case{"exactly the reserve free", 10240, true},
                          Case{"one KB less than the reserve", 10239, false}}) {
        SCOPED_TRACE(c.name);
        Appliance appliance(StagingAppliance());
        MakeSystemArchive(appliance, kData);
        const std::string archive = appliance.ReadFileOrEmpty("/volume1/upd@te/hda1.tgz");
        // need split over the four sizes (the package size takes the bulk: the system
        // partition must still hold the extract size); VERSION keeps its one block when
        // rewritten, which the second reading confirms.
        const std::string before =
            "V=/volume1/upd@te/VERSION; sync; "
            "set -- $(stat -f -c '%a %S' /volume1); free=$(( $1 * $2 / 1024 )); "
            "need=$(( free - " +
            std::to_string(c.belowFree) +
            " )); echo $free; "
            "sed -i -e 's/^extractsize=.*/extractsize=\"1000\"/' "
            "-e \"s/^packageextractsize=.*/packageextractsize=\\\"$(( need - 3000 ))\\\"/\" "
            "-e 's/^indexdbextractsize=.*/indexdbextractsize=\"1000\"/' "
            "-e 's/^kelohdpackimgextractsize=.*/kelohdpackimgextractsize=\"1000\"/' $V; sync; "
            "set -- $(stat -f -c '%a %S' /volume1); [ $(( $1 * $2 / 1024 )) = $free ] || exit 9";
        RunResult r = Update(appliance, {}, {.before = before});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        const long long freeKB = std::stoll(r.out.substr(0, r.out.find('\n')));
        const long long needKB = freeKB - c.belowFree;
        if (c.extracted) {
            EXPECT_TRUE(r.Logged("Decompress hda1.tgz to KeloUpgrade.tar"));
            EXPECT_FALSE(r.Logged("Require "));
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar"),
                      std::string(kData, 'k'));
            EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar.gz"));
            ExpectChecksumListFor(appliance, "KeloUpgrade.tar", kData);
        } else {
            EXPECT_TRUE(r.Logged("Require " + std::to_string(needKB + 10240) + " KB > free space " +
                                 std::to_string(needKB + 10239) + " KB"))
                << ::testing::PrintToString(r.Messages());
            EXPECT_TRUE(r.Logged("Move hda1.tgz to KeloUpgrade.tar.gz"));
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar.gz"), archive);
            EXPECT_FALSE(appliance.Exists("/volume1/upd@te/hda1.tgz"));
            EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar"));
            ExpectChecksumListFor(appliance, "KeloUpgrade.tar.gz", archive.size());
        }
    }
}

// Declared sizes whose sum does not fit in 64 bits are no small need: summed naively, two
// sizes near the limit wrap around to a few KB, which any volume has free, and the archive
// would be extracted beside itself on a volume that cannot take it. Too large a sum is moved;
// one that runs below the smallest number is a bad parameter, and moved too.
TEST(Staging, SizesWhoseSumWrapsAroundAreNeverASmallNeed) {
    constexpr long long kNearLimit = 9223372036854775000LL;  // 807 below the largest
    struct Case {
        const char *name;
        long long package, indexDb;
        std::string logged;
    };
    const Case cases[] = {
        {"package and index database near the largest size", kNearLimit, kNearLimit, "Require "},
        {"package and index database near the smallest size", -kNearLimit, -kNearLimit,
         "Bad parameters -9223372036854775808"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        for (auto &file : layout.volumes[0].files) {
            if (file.path == "upd@te/VERSION") {
                // Wrapped around, the four make 2384 KB or 5616 KB.
                file.content = ReleaseVersion(1000, c.package, c.indexDb, 3000);
            }
        }
        Appliance appliance(layout);
        MakeSystemArchive(appliance, 5000);
        const std::string archive = appliance.ReadFileOrEmpty("/volume1/upd@te/hda1.tgz");
        RunResult r = Update(appliance, {});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_TRUE(r.Logged(c.logged)) << ::testing::PrintToString(r.Messages());
        EXPECT_FALSE(r.Logged("Decompress hda1.tgz to KeloUpgrade.tar"));
        EXPECT_TRUE(r.Logged("Move hda1.tgz to KeloUpgrade.tar.gz"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar.gz"), archive);
        EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar"));
        ExpectChecksumListFor(appliance, "KeloUpgrade.tar.gz", archive.size());
    }
}

// All four sizes 0: without -x the need is a bad parameter and the archive is moved; with -x
// it is extracted, its progress measured against nothing reads 0.
TEST(Staging, SizesOfZeroMoveTheArchiveOrReportNoProgressWhenExtracting) {
    for (bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "-x" : "no -x");
        ApplianceSpec layout = StagingAppliance();
        for (auto &file : layout.volumes[0].files) {
            if (file.path == "upd@te/VERSION") {
                file.content = ReleaseVersion(0);
            }
        }
        Appliance appliance(layout);
        MakeSystemArchive(appliance, 1000);
        RunResult r = Update(appliance,
                             extract ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(r.Logged("Bad parameters 0"), !extract);
        EXPECT_EQ(appliance.Exists("/volume1/KeloUpgrade.tar.gz"), !extract);
        EXPECT_EQ(appliance.Exists("/volume1/KeloUpgrade.tar"), extract);
        for (const auto &record : Recorded(appliance, "progress C:")) {
            EXPECT_TRUE(record == "0:" || record == "70:" || record == "100:") << record;
        }
    }
}

// The progress of the extraction: a record when it starts and then at most one a second while
// xz works, no pause of any kind, and no wait once xz has ended: the next step (the checksum
// tool) starts right after.
TEST(Staging, ExtractionReportsAtMostOncePerSecondAndGoesOnWhenXzEnds) {
    ApplianceSpec layout = StagingAppliance();
    // 100 KB at once, 100 KB more after a second, then the end 1.3 seconds later.
    layout.files.push_back(
        {.path = "/usr/bin/xz",
         .content = "#!/bin/sh\nhead -c 102400 /dev/zero; sleep 1; head -c 102400 /dev/zero; "
                    "sleep 1.3; date +%s%N > /tmp/xz.end\n",
         .mode = 0755});
    for (auto &file : layout.files) {
        if (file.path == "/usr/bin/cksum") {
            file.path = "/usr/bin/cksum.standin";
        }
    }
    layout.files.push_back({.path = "/usr/bin/cksum",
                            .content = "#!/bin/sh\n[ -e /tmp/cksum.start ] || date +%s%N > "
                                       "/tmp/cksum.start\nexec /usr/bin/cksum.standin \"$@\"\n",
                            .mode = 0755});
    layout.volumes[0].files.push_back({.path = "upd@te/hda1.tgz", .content = "xz data"});
    for (auto &file : layout.volumes[0].files) {
        if (file.path == "upd@te/VERSION") {
            file.content = ReleaseVersion(400);  // 200 KB of 400: 35 % of the span of 70
        }
    }
    Appliance appliance(layout);
    RunResult r = Update(appliance, {"-x"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> records = Recorded(appliance, "progress ");
    auto begin = std::find(records.begin(), records.end(), "C:0:");
    auto end = std::find(records.begin(), records.end(), "C:70:");
    ASSERT_TRUE(begin != records.end() && end != records.end())
        << ::testing::PrintToString(records);
    // The extraction's records: one at its start, then one a second over the 2.3 seconds xz
    // takes (a fourth when xz is slow to start), each the share of the 70 that the output
    // has reached: 0, 17 (100 KB of 400) or 35 (200 KB).
    std::vector<std::string> during(begin + 1, end);
    EXPECT_GE(during.size(), 3u) << ::testing::PrintToString(records);
    EXPECT_LE(during.size(), 4u) << ::testing::PrintToString(records);
    EXPECT_TRUE(std::is_sorted(during.begin(), during.end())) << ::testing::PrintToString(records);
    for (const auto &record : during) {
        EXPECT_TRUE(record == "C:0:" || record == "C:17:" || record == "C:35:") << record;
    }
    EXPECT_EQ(during.back(), "C:35:");
    for (const char *pause : {"sleep ", "usleep ", "nanosleep "}) {
        EXPECT_EQ(Recorded(appliance, pause), std::vector<std::string>{}) << pause;
    }
    const long long xzEnd = std::stoll(appliance.ReadFileOrEmpty("/tmp/xz.end"));
    const long long cksumStart = std::stoll(appliance.ReadFileOrEmpty("/tmp/cksum.start"));
    EXPECT_LT(cksumStart - xzEnd, 400'000'000LL) << "ns between the end of xz and the next step";
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar").size(), 204800u);
}

// The end of the extraction is reported as soon as xz has ended, with the share the output
// reached, before the archive is synced and its checksum taken, which take a while for a
// large archive: a bar never waits on them with a stale value.
TEST(Staging, TheExtractorsEndIsReportedBeforeTheArchiveIsSynced) {
    ApplianceSpec layout = StagingAppliance();
    // 100 KB, then 200 KB more just before the end: the last share the loop saw is 17.
    layout.files.push_back({.path = "/usr/bin/xz",
                            .content = "#!/bin/sh\nhead -c 102400 /dev/zero; sleep 1.2; "
                                       "head -c 204800 /dev/zero\n",
                            .mode = 0755});
    layout.volumes[0].files.push_back({.path = "upd@te/hda1.tgz", .content = "xz data"});
    for (auto &file : layout.volumes[0].files) {
        if (file.path == "upd@te/VERSION") {
            file.content = ReleaseVersion(400);  // 300 KB of 400: 52 of the span of 70
        }
    }
    Appliance appliance(layout);
    RunResult r = Update(appliance, {"-x"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> calls = updater_test::Calls(
        appliance, {"progress C:", "fsync /volume1/KeloUpgrade.tar.part", "rename /volume1/Kelo"});
    auto synced = std::find(calls.begin(), calls.end(), "fsync /volume1/KeloUpgrade.tar.part");
    ASSERT_TRUE(synced != calls.end() && synced != calls.begin())
        << ::testing::PrintToString(calls);
    EXPECT_EQ(*(synced - 1), "progress C:52:") << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.back(), "progress C:100:");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar").size(), 307200u);
}

// ---- Failures of the archive step --------------------------------------------------------------

// A failed extraction fails the update with 26 and rolls it back: the boot partition keeps
// what it held, nothing staged stays on the volume (old stagings included), the payloads stay
// in the release and the volume's checksum list is kept. Without the boot-media phase there
// is no rollback, and the staging step clears the volume by itself.
TEST(Staging, AFailedExtractionRollsBackAndLeavesNothingStaged) {
    struct Case {
        const char *name;
        std::string xz;  // a stand-in for "/usr/bin/xz", or the real one
        long long data;  // bytes the archive extracts to
        bool bootMedia;
    };
    const std::string killed = "#!/bin/sh\nhead -c 4096 /dev/zero\nkill -KILL $$\n";
    // The process the run forked for the extraction, xz's parent, killed while xz works.
    const std::string childKilled =
        "#!/bin/sh\nhead -c 4096 /dev/zero\nkill -KILL $PPID\nsleep 1\nhead -c 4096 /dev/zero\n";
    const Case cases[] = {
        {"the volume fills up", "", 80LL << 20, true},
        {"xz is killed by a signal", killed, 1000, true},
        {"xz is killed by a signal, no boot-media phase", killed, 1000, false},
        {"the extraction's own child is killed by a signal", childKilled, 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance(c.bootMedia);
        if (!c.xz.empty()) {
            layout.files.push_back({.path = "/usr/bin/xz", .content = c.xz, .mode = 0755});
        }
        auto &volume = layout.volumes[0].files;
        volume.push_back({.path = "checksum.kelo", .content = "the list of an earlier staging\n"});
        for (const char *name : kStaged) {
            if (std::string(name) == "KeloUpgradePackages" ||
                std::string(name) == "sas_fw_upgrade_tool") {
                volume.push_back({.path = std::string(name) + "/old", .content = "old"});
            } else {
                volume.push_back({.path = name, .content = "old"});
            }
        }
        volume.push_back({.path = "upd@te/packages/p.spk", .content = "package"});
        if (!c.xz.empty()) {
            volume.push_back({.path = "upd@te/hda1.tgz", .content = "archive"});
        }
        // The boot partition as the fixture lays it.
        const std::vector<std::string> bootFiles = {"zImage", "rd.gz", "grub_cksum.kelo",
                                                    "checksum.kelo"};
        const std::vector<std::string> before = {updater_test::kZImage, updater_test::kRamdisk,
                                                 updater_test::kGrubCksum, updater_test::kBootList};
        Appliance appliance(layout);
        if (c.xz.empty()) {
            MakeSystemArchive(appliance, c.data);
        }
        RunResult r = Update(appliance, {"-x"});
        EXPECT_EQ(r.ExitCode(), 26) << r.err;
        EXPECT_EQ(FinalRecord(appliance), "C:-26");
        EXPECT_TRUE(
            r.Logged("UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
                     "/volume1/KeloUpgrade.tar.part) fail."));
        EXPECT_TRUE(r.Logged("Fail to move/extract hda1 and packages!!"));
        EXPECT_FALSE(r.Logged("fail to rollback flash (mount)"));
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
        // The rollback mounted the boot partition once more after the boot-media phase, and
        // again to read the restored set back.
        EXPECT_EQ(r.installFlagWrites, c.bootMedia ? "1010101010"
                                                     "1010"
                                                   : "");
        for (std::size_t i = 0; i < bootFiles.size(); ++i) {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/" + bootFiles[i]), before[i])
                << bootFiles[i];
        }
        for (const char *name : kStaged) {
            EXPECT_FALSE(appliance.Exists(std::string("/volume1/") + name)) << name;
        }
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/checksum.kelo"),
                  "the list of an earlier staging\n");
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/upd@te/packages/p.spk"), "package");
    }
}

// The archive's checksum is taken under its temporary name and listed under its final one,
// which the tool's line must end with: a tool that names something else fails the staging as
// a failed extraction does, and leaves neither name behind.
TEST(Staging, AChecksumLineThatDoesNotNameTheArchiveFailsTheStaging) {
    ApplianceSpec layout = StagingAppliance(true);
    for (auto &file : layout.files) {
        if (file.path == "/usr/bin/cksum") {
            file.path = "/usr/bin/cksum.standin";
        }
    }
    layout.files.push_back({.path = "/usr/bin/cksum",
                            .content = "#!/bin/sh\ncase \"$3\" in *.part) echo \"1 2 other\"; "
                                       "exit 0;; esac\nexec /usr/bin/cksum.standin \"$@\"\n",
                            .mode = 0755});
    Appliance appliance(layout);
    MakeSystemArchive(appliance, 5000);
    RunResult r = Update(appliance, {"-x"});
    EXPECT_EQ(r.ExitCode(), 26) << r.err;
    EXPECT_TRUE(r.Logged("cksum line for KeloUpgrade.tar.part does not end with its name"));
    EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar.part"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kZImage);
}

// ---- On the disk before the run reports success -----------------------------------------

// The staged archive, its list and the volume's directory are synced (the extraction's output
// before it takes the archive's name), and the moved payloads with the whole volume, all
// before the success record.
TEST(Staging, TheStagedSystemIsOnTheDiskBeforeTheRunReportsSuccess) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        long long extractKB;  // 0: sizes of 0, and the archive is moved
        std::vector<std::string> synced;
    };
    const Case cases[] = {
        {"extracted",
         {"-x"},
         4096,
         {"fsync /volume1/KeloUpgrade.tar.part",
          "rename /volume1/KeloUpgrade.tar.part /volume1/KeloUpgrade.tar",
          "fsync /volume1/checksum.kelo", "fsync /volume1", "syncfs /volume1"}},
        {"moved",
         {},
         0,
         {"fsync /volume1/KeloUpgrade.tar.gz", "fsync /volume1/checksum.kelo", "fsync /volume1",
          "syncfs /volume1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        auto &volume = layout.volumes[0].files;
        for (auto &file : volume) {
            if (file.path == "upd@te/VERSION") {
                file.content = ReleaseVersion(c.extractKB);
            }
        }
        volume.push_back({.path = "upd@te/packages/a.spk", .content = "package a"});
        Appliance appliance(layout);
        MakeSystemArchive(appliance, 5000);
        RunResult r = Update(appliance, c.args);
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        std::vector<std::string> expected = c.synced;
        expected.insert(expected.end(), {"progress R:0:", "progress R:0:"});
        EXPECT_EQ(
            updater_test::Calls(appliance, {"fsync /volume1", "rename ", "syncfs ", "progress R:"}),
            expected);
        EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar.part"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgradePackages/a.spk"), "package a");
    }
}

// A staged file or the volume's directory that cannot be synced fails the staging as a failed
// extraction does: 26, the boot partition rolled back, nothing staged left, no success.
TEST(Staging, WhatCannotBeSyncedFailsTheStagingAndRollsBack) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        long long extractKB;
        std::string failFsync;
        int nth = 0;  // 0: every fsync of that path
    };
    const Case cases[] = {
        {"the extracted archive", {"-x"}, 4096, "/volume1/KeloUpgrade.tar.part"},
        {"the moved archive", {}, 0, "/volume1/KeloUpgrade.tar.gz"},
        {"the archive's checksum list", {"-x"}, 4096, "/volume1/checksum.kelo"},
        // The first syncs of the volume's directory are the boot backup's and the update
        // record's (written after the backup and again when the boot media are done).
        {"the volume's directory", {"-x"}, 4096, "/volume1", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance(true);
        for (auto &file : layout.volumes[0].files) {
            if (file.path == "upd@te/VERSION") {
                file.content = ReleaseVersion(c.extractKB);
            }
        }
        Appliance appliance(layout);
        MakeSystemArchive(appliance, 5000);
        RunResult r = Update(appliance, c.args, {.failFsync = c.failFsync, .failFsyncNth = c.nth});
        EXPECT_EQ(r.ExitCode(), 26) << r.err;
        EXPECT_EQ(FinalRecord(appliance), "C:-26");
        const std::vector<std::string> fsyncs = Recorded(appliance, "fsync " + c.failFsync);
        EXPECT_EQ(std::count(fsyncs.begin(), fsyncs.end(), " failed"), 1)
            << ::testing::PrintToString(fsyncs);
        EXPECT_EQ(Recorded(appliance, "progress R:"), std::vector<std::string>{});
        EXPECT_TRUE(r.Logged("failed to sync " + c.failFsync + " ["))
            << ::testing::PrintToString(r.Messages());
        EXPECT_TRUE(r.Logged("Fail to move/extract hda1 and packages!!"));
        // The rollback: the installed images are back and the backup is gone with the run.
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kZImage);
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/checksum.kelo"),
                  updater_test::kBootList);
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
        for (const char *name : kStaged) {
            EXPECT_FALSE(appliance.Exists(std::string("/volume1/") + name)) << name;
        }
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

// What a killed run's extraction left at the temporary name is removed before the next run
// stages anything, never written through when it is a link, and never becomes the staged
// archive, whether the next run extracts, moves or fails.
TEST(Staging, AKilledExtractionsLeftoverIsNeverTakenForTheArchive) {
    constexpr long long kData = 5000;
    const std::string killedXz = "#!/bin/sh\nhead -c 4096 /dev/zero\nkill -KILL $$\n";
    struct Case {
        const char *name;
        kelosim::FileSpec leftover;
        std::vector<std::string> args;
        long long extractKB;
        std::string xz;  // a stand-in, or the real one
        int code;
    };
    const kelosim::FileSpec partial = {.path = "KeloUpgrade.tar.part",
                                       .content = "the first bytes of a killed extraction"};
    const kelosim::FileSpec link = {.path = "KeloUpgrade.tar.part",
                                    .symlinkTarget = "/etc/root-owned"};
    const Case cases[] = {
        {"the next run extracts", partial, {"-x"}, 4096, "", 0},
        {"the next run extracts, the leftover a link", link, {"-x"}, 4096, "", 0},
        {"the next run moves", partial, {}, 0, "", 0},
        {"the next run's extraction fails", partial, {"-x"}, 4096, killedXz, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        layout.files.push_back({.path = "/etc/root-owned", .content = "root's own bytes"});
        if (!c.xz.empty()) {
            layout.files.push_back({.path = "/usr/bin/xz", .content = c.xz, .mode = 0755});
        }
        auto &volume = layout.volumes[0].files;
        volume.push_back(c.leftover);
        for (auto &file : volume) {
            if (file.path == "upd@te/VERSION") {
                file.content = ReleaseVersion(c.extractKB);
            }
        }
        Appliance appliance(layout);
        if (c.xz.empty()) {
            MakeSystemArchive(appliance, kData);
        } else {
            Shell(appliance, "echo archive > /volume1/upd@te/hda1.tgz");
        }
        RunResult r = Update(appliance, c.args);
        EXPECT_EQ(r.ExitCode(), c.code) << r.err;
        EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar.part"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/etc/root-owned"), "root's own bytes");
        const bool extracted = c.code == 0 && !c.args.empty();
        EXPECT_EQ(appliance.Exists("/volume1/KeloUpgrade.tar"), extracted);
        if (extracted) {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar"),
                      std::string(kData, 'k'));
            ExpectChecksumListFor(appliance, "KeloUpgrade.tar", kData);
        }
        EXPECT_EQ(appliance.Exists("/volume1/KeloUpgrade.tar.gz"), c.code == 0 && !extracted);
    }
}

// ---- Payloads
// ------------------------------------------------------------------------------------

TEST(Staging, ThePayloadsAreMovedAfterTheArchive) {
    struct Case {
        const char *name;
        bool archive;
    };
    for (const Case &c : {Case{"with the system archive", true},
                          Case{"without a system archive: no checksum list", false}}) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        auto &volume = layout.volumes[0].files;
        volume.push_back({.path = "upd@te/packages/a.spk", .content = "package a"});
        volume.push_back({.path = "upd@te/indexdb.txz", .content = "index"});
        volume.push_back({.path = "upd@te/kelohdpack_img.txz", .content = "hd pack"});
        Appliance appliance(layout);
        if (c.archive) {
            MakeSystemArchive(appliance, 5000);
        }
        RunResult r = Update(appliance, {"-x"});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgradePackages/a.spk"), "package a");
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgradeIndexdb.txz"), "index");
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgradeKelohdpackImg.txz"), "hd pack");
        for (const char *name : {"packages", "indexdb.txz", "kelohdpack_img.txz"}) {
            EXPECT_FALSE(appliance.Exists(std::string(kReleaseDir) + "/" + name)) << name;
        }
        EXPECT_EQ(appliance.Exists("/volume1/KeloUpgrade.tar"), c.archive);
        EXPECT_EQ(appliance.Exists("/volume1/checksum.kelo"), c.archive);
        std::vector<std::string> records = Recorded(appliance, "progress ");
        EXPECT_NE(std::find(records.begin(), records.end(), "C:70:"), records.end());
    }
}

// The SAS firmware tool replaces an old one: moved in a full update, copied in a small or
// group update, left alone when it cannot be run.
TEST(Staging, TheSasToolReplacesAnOldOne) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        mode_t mode;
        bool staged;
        bool keptInRelease;
    };
    const Case cases[] = {
        {"full update: moved", {}, 0755, true, false},
        {"small update: copied", {"-r", "/volume1"}, 0755, true, true},
        {"group update: copied", {"-g"}, 0755, true, true},
        {"not executable: left alone", {}, 0644, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        auto &volume = layout.volumes[0].files;
        volume.push_back(
            {.path = "upd@te/sas_fw_upgrade_tool", .content = "new tool", .mode = c.mode});
        volume.push_back({.path = "sas_fw_upgrade_tool/old-tool", .content = "old"});
        Appliance appliance(layout);
        RunResult r = Update(appliance, c.args);
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        if (c.staged) {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/sas_fw_upgrade_tool"), "new tool");
        } else {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/sas_fw_upgrade_tool/old-tool"), "old");
        }
        EXPECT_EQ(appliance.Exists("/volume1/upd@te/sas_fw_upgrade_tool"), c.keptInRelease);
    }
}

// ---- The space checks before the update --------------------------------------------------

// The system partition against the release's extract size plus the 10240 KB reserve: exactly
// enough passes, one KB more refuses.
TEST(Staging, TheSystemPartitionMustHoldTheExtractedSystem) {
    struct Case {
        const char *name;
        std::vector<PartitionSpec> partitions;
        std::string info;       // keloinfo.conf flags
        std::uint64_t raidMiB;  // "/dev/md0" of this size when not 0
        long long sizeKB;       // what the check counts
        std::string note;       // a line it logs on the way
    };
    auto disk = [](std::uint64_t sectors, std::uint64_t nextStart) {
        return std::vector<PartitionSpec>{
            PartitionSpec{.startSector = 2048, .sectors = sectors, .bootable = true},
            PartitionSpec{.sizeMiB = 1}, PartitionSpec{.startSector = nextStart, .sectors = 2048}};
    };
    const Case cases[] = {
        {"530082 sectors before a late partition 3 are grown", disk(530082, 1333332), "", 0, 361431,
         ""},
        {"273042 sectors before a late partition 3 are grown", disk(273042, 1333332), "", 0, 361431,
         ""},
        {"partition 3 at the start limit: not resizeable", disk(530082, 1333331), "", 0, 265041,
         "System Partition is not resizeable. (1333331)"},
        {"another size is taken as it is", disk(530080, 1333332), "", 0, 265040, ""},
        {"the alternative layout: partitions 5 and 7",
         {PartitionSpec{.sizeMiB = 1}, PartitionSpec{.sizeMiB = 1}, PartitionSpec{.sizeMiB = 1},
          PartitionSpec{.startSector = 16384, .sectors = 1400000, .typeId = "5"},
          PartitionSpec{.startSector = 18432, .sectors = 273042},
          PartitionSpec{.startSector = 294912, .sectors = 2048},
          PartitionSpec{.startSector = 1335296, .sectors = 2048}},
         "qix_ovx=\"yes\"\n",
         0,
         361431,
         ""},
        {"RAID: the size of /dev/md0", disk(530082, 1333332), "supportraid=\"yes\"\n", 24, 24576,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = ApplianceSpec::Standard();
        layout.systemDisk = kelosim::DiskSpec{"sda", c.partitions};
        layout.files.push_back({.path = "/etc.defaults/keloinfo.conf",
                                .content = updater_test::kInstalledInfo + c.info});
        if (c.raidMiB != 0) {
            layout.bootPartitions.push_back({.name = "md0", .sizeMiB = c.raidMiB});
        }
        Appliance appliance(layout);
        const long long fits = c.sizeKB - 10240;
        RunResult pass = RunProbe(appliance, {"sufficient", std::to_string(fits)});
        EXPECT_EQ(pass.out, "1\n") << pass.err;
        if (!c.note.empty()) {
            EXPECT_TRUE(pass.Logged(c.note)) << ::testing::PrintToString(pass.Messages());
        }
        RunResult refuse = RunProbe(appliance, {"sufficient", std::to_string(fits + 1)});
        EXPECT_EQ(refuse.out, "0\n") << refuse.err;
        EXPECT_TRUE(refuse.Logged("System Partition is not sufficient. (" +
                                  std::to_string(c.sizeKB) + " < " + std::to_string(c.sizeKB + 1) +
                                  ")"))
            << ::testing::PrintToString(refuse.Messages());
    }
}

TEST(Staging, AReleaseTooLargeForTheSystemPartitionIsRefused) {
    ApplianceSpec layout = StagingAppliance();
    // The whole partition, whose size the fixture gives after the program's (a sanitized
    // build's is larger).
    const long long partitionKB =
        static_cast<long long>(layout.systemDisk->partitions[0].sizeMiB) * 1024;
    for (auto &file : layout.volumes[0].files) {
        if (file.path == "upd@te/VERSION") {
            file.content = ReleaseVersion(partitionKB);
        }
    }
    Appliance appliance(layout);
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 16) << r.err << ::testing::PrintToString(r.Messages());
    EXPECT_EQ(FinalRecord(appliance), "A:-16");
    EXPECT_EQ(appliance.ReadFileOrEmpty(kMessage),
              "extramsg=\"System volume is insufficient to extract upgrade patch, please backup "
              "all files and restore to factory default.\"\n");
}

// Installed builds up to 7277 (reachable in a network install only, past the upgrade gate)
// need twice the package size free on an internal volume; external volumes do not count.
TEST(Staging, OlderBuildsNeedRoomForThePackagesOnAnInternalVolume) {
    struct Case {
        const char *name;
        int build;
        long long packageKB;
        bool onlyExternal;
        int code;
        std::string logged;
    };
    const Case cases[] = {
        {"internal volume too small", 7277, 40 * 1024, false, 16,
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"internal volume large enough", 7277, 1024, false, 0,
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"a newer build skips the check", 7278, 40 * 1024, false, 0, ""},
        {"only external volumes", 7277, 40 * 1024, true, 0, "CheckPackageSize, err=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = StagingAppliance();
        layout.initrd = false;
        for (auto &file : layout.files) {
            if (file.path == "/etc.defaults/VERSION") {
                file.content =
                    std::regex_replace(file.content, std::regex("25556"), std::to_string(c.build));
            }
        }
        for (auto &file : layout.volumes[0].files) {
            if (file.path == "upd@te/VERSION") {
                file.content = ReleaseVersion(4096, c.packageKB);
            }
        }
        if (c.onlyExternal) {
            layout.volumes[0].readOnly = true;
            layout.volumes.push_back({.mountPoint = "/volumeUSB1", .device = "/dev/sdq1"});
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), c.code) << r.err;
        if (!c.logged.empty()) {
            EXPECT_TRUE(r.Logged(c.logged)) << ::testing::PrintToString(r.Messages());
        }
        EXPECT_EQ(r.Logged("Find ["), c.logged.find("Find [") != std::string::npos);
        EXPECT_TRUE(r.Logged(std::string("CheckPackageSize, err=") + (c.code == 0 ? "0" : "-1")) ||
                    c.build > 7277);
        if (c.code != 0) {
            // need 81920 KB: 81920 / 1024 + 1 MB.
            EXPECT_EQ(appliance.ReadFileOrEmpty(kMessage),
                      "extramsg=\"Insufficient capacity for update. Please make sure the volume "
                      "has at least 81.00 MB available.\"\n");
        }
        EXPECT_EQ(r.mountsAfter.find(" /tmpRoot "), std::string::npos) << r.mountsAfter;
    }
}

// In a network install the check mounts the disk's system partition at "/tmpRoot" and
// unmounts it on every return: here the disk's system is newer than the release.
TEST(Staging, ANetworkInstallUnmountsTheDiskSystemWhenItRefuses) {
    ApplianceSpec layout = StagingAppliance();
    layout.initrd = false;
    layout.systemDisk->partitions[0].files.push_back(
        {.path = "etc.defaults/VERSION",
         .content =
             std::regex_replace(updater_test::kInstalledVersion, std::regex("25556"), "50000")});
    layout.systemDisk->partitions[0].files.push_back(
        {.path = "etc.defaults/keloinfo.conf", .content = updater_test::kInstalledInfo});
    Appliance appliance(layout);
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 10) << r.err;
    EXPECT_EQ(FinalRecord(appliance), "A:-10");
    // Only the disk's own system, read below "/tmpRoot", is newer than the release.
    EXPECT_TRUE(r.Logged("orgBuildNumber = 50000, newBuildNumber=42218"));
    EXPECT_EQ(r.mountsAfter.find(" /tmpRoot "), std::string::npos) << r.mountsAfter;
}

}  // namespace
