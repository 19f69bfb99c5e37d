// Whatever runs after an interrupted update settles it first, by the record the interrupted
// run left on the volume: the same release without the boot media, another release whose
// table differs, a release that will be refused, the single jobs. What only reads (-p) leaves
// it alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interruption_fixture.h"

namespace {

using kelosim::Appliance;
using kelosim::RunResult;
using updater_test::Entry;
using updater_test::Holds;
using updater_test::KilledBySignal;
using updater_test::Point;
using updater_test::Points;
using updater_test::Read;
using updater_test::Recording;
using updater_test::ReferenceSets;
using updater_test::RunToTheEnd;
using updater_test::SetName;
using updater_test::Update;
using updater_test::UpdateAppliance;

constexpr char kRecord[] = "/volume1/kelob@ckup.record";
constexpr char kBackup[] = "/volume1/kelob@ckup";

const std::vector<Point> &FullUpdatePoints() {
    static const std::vector<Point> points = [] {
        Appliance appliance(UpdateAppliance());
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        return Points(appliance);
    }();
    return points;
}

// The first point of kind whose detail starts with prefix.
std::string PointAt(const std::string &kind, const std::string &prefix) {
    for (const Point &p : FullUpdatePoints()) {
        if (p.kind == kind && p.detail.rfind(prefix, 0) == 0) {
            return p.Name();
        }
    }
    std::string all;
    for (const Point &p : FullUpdatePoints()) {
        all += p.Name() + " " + p.detail + "\n";
    }
    ADD_FAILURE() << "no point " << kind << " " << prefix << " among\n" << all;
    return "";
}

// The release carries the vendor file the first one did not: its table differs.
void AddVender(Appliance &appliance) {
    const std::string content = "vendor data of another release";
    appliance.WriteDeviceFile("/volume1", {.path = "upd@te/vender", .content = content});
    std::string list = appliance.ReadFileOrEmpty("/volume1/upd@te/checksum.kelo");
    list += Entry("vendor", content, 2) + Entry("vender", content, 2);
    appliance.WriteDeviceFile("/volume1", {.path = "upd@te/checksum.kelo", .content = list});
}

void SetReleaseBuild(Appliance &appliance, const std::string &from, const std::string &to) {
    std::string version = appliance.ReadFileOrEmpty("/volume1/upd@te/VERSION");
    version.replace(version.find(from), from.size(), to);
    appliance.WriteDeviceFile("/volume1", {.path = "upd@te/VERSION", .content = version});
}

}  // namespace

// A kill right after the new kernel took its name leaves the new kernel beside the old
// ramdisk, and the old set only in the backup. Each kind of next run settles that first:
// the partition verifies with its old set afterwards (or, for an update that goes on, with
// the new one), the backup and the record are gone, and a good run still finishes.
TEST(NextRun, EveryRunThatMayWriteSettlesAMixedPartitionFirst) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void(Appliance &)> between;  // the release as the next run finds it
        std::function<void(Appliance &)> after;    // the release for the runs that finish
        int code;
        std::string partition;  // what the next run leaves: "old", "new", "mixed+backup"
    };
    auto none = [](Appliance &) {};
    auto noFlash = [](Appliance &a) {
        a.WriteDeviceFile("/volume1", {.path = "upd@te/noflashupdate", .content = ""});
    };
    auto flashAgain = [](Appliance &a) {
        a.Run({"/bin/rm", "-f", "/volume1/upd@te/noflashupdate"});
    };
    auto refused = [](Appliance &a) { SetReleaseBuild(a, "42218", "25000"); };
    auto allowed = [](Appliance &a) { SetReleaseBuild(a, "25000", "42218"); };
    const Case cases[] = {
        {"the same release without the boot media", {}, noFlash, flashAgain, 0, "old"},
        {"another release, which carries vender", {}, AddVender, none, 0, "new+vendor"},
        {"a release the upgrade gate refuses", {}, refused, allowed, 10, "old"},
        {"the factory partition alone", {"-f", "/volume1/upd@te"}, none, none, -1, "old"},
        {"the BIOS alone", {"-b", "/volume1/upd@te"}, none, none, 0, "old"},
        {"the pre-upgrade hooks", {"-k", "pre"}, none, none, 0, "old"},
        // The prechecks only read, beside a running update: they leave it as it is.
        {"the prechecks", {"-p"}, none, none, -1, "mixed+backup"},
    };
    const std::string midInstall = PointAt("rename", "/tmp/bootmnt/zImage");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(UpdateAppliance());
        ASSERT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = midInstall})));
        ASSERT_EQ(Holds(appliance), "mixed+backup");
        ASSERT_TRUE(appliance.Exists(kRecord));
        c.between(appliance);
        RunResult r = Update(appliance, c.args);
        if (c.code >= 0) {
            EXPECT_EQ(r.ExitCode(), c.code) << r.err;
        }
        std::string holds = Holds(appliance);
        if (c.partition == "new+vendor") {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/vendor"),
                      "vendor data of another release");
        } else {
            EXPECT_EQ(holds, c.partition);
        }
        const bool settled = c.partition != "mixed+backup";
        EXPECT_EQ(appliance.Exists(kRecord), !settled);
        EXPECT_EQ(appliance.Exists(kBackup), !settled);
        if (settled && c.partition == "old") {
            EXPECT_TRUE(
                r.Logged("the boot partition verifies with its set from before the unfinished "
                         "update"));
        }
        if (settled) {
            updater_test::ExpectBootMediaReleased(r, appliance);
        }
        c.after(appliance);
        EXPECT_EQ(RunToTheEnd(appliance).back(), '0');
        if (c.partition != "new+vendor") {
            EXPECT_EQ(Read(appliance, "/dev/keloboot2"), ReferenceSets().after);
        }
        EXPECT_FALSE(appliance.Exists(kRecord));
        EXPECT_FALSE(appliance.Exists(kBackup));
    }
}

// A kill during the staging leaves the new set on the partition and the old one in the
// backup. The next run keeps that backup, not one of the new set, so a rollback of it goes
// back to the images from before the update: also when the release that rolls back has
// another table (the first one replaced the vendor file, the second carries none).
TEST(NextRun, AKillDuringTheStagingKeepsTheBackupOfTheOldSetForTheNextRollback) {
    for (const bool vender : {false, true}) {
        SCOPED_TRACE(vender ? "a release with vender, then one without" : "the same release");
        kelosim::ApplianceSpec layout = UpdateAppliance();
        if (vender) {
            layout.bootPartitions[1].files.push_back({.path = "vendor", .content = "old vendor"});
            updater_test::AddReleaseVender(layout, "vendor of the first release");
        }
        Appliance appliance(layout);
        const std::string staging = PointAt("progress", "C:0");
        // The new images on the partition, the old set whole in the backup.
        auto newWithBackup = [&] {
            return appliance.ReadFileOrEmpty("/dev/keloboot2/zImage") == updater_test::kNewZImage &&
                   Read(appliance, kBackup) == ReferenceSets().before &&
                   (!vender ||
                    appliance.ReadFileOrEmpty("/volume1/kelob@ckup/vendor") == "old vendor");
        };
        ASSERT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = staging})));
        ASSERT_TRUE(newWithBackup());
        // Killed again at the same point: the backup still holds the old set.
        ASSERT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = staging})));
        EXPECT_TRUE(newWithBackup());
        // A run whose images never verify rolls back to the set from before the first run.
        if (vender) {
            appliance.Run({"/bin/rm", "/volume1/upd@te/vender"});
        }
        appliance.WriteDeviceFile("/volume1",
                                  {.path = "upd@te/zImage", .content = "another kernel"});
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 21) << r.err;
        EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "old");
        if (vender) {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/vendor"), "old vendor");
        }
        EXPECT_FALSE(appliance.Exists(kBackup));
        EXPECT_FALSE(appliance.Exists(kRecord));
        appliance.WriteDeviceFile("/volume1",
                                  {.path = "upd@te/zImage", .content = updater_test::kNewZImage});
        EXPECT_EQ(RunToTheEnd(appliance), "0");
        if (!vender) {
            EXPECT_EQ(Read(appliance, "/dev/keloboot2"), ReferenceSets().after);
        }
        EXPECT_FALSE(appliance.Exists(kRecord));
    }
}

// Another user's file, a link or a directory at the record's name or at its temporary name
// was never written by the updater: it neither steers a restore, nor is written through, nor
// blocks the update; it is moved aside, and the update runs as on a clean volume.
TEST(NextRun, APlantedRecordNeitherSteersNorBlocksTheUpdate) {
    struct Case {
        const char *name;
        kelosim::FileSpec planted;
    };
    // A record that would "restore" the kernel from a file of the user's, if it were believed.
    const std::string hostile =
        "kelo-update-record 1\nstep boot\nlist rebuilt\nrow boot zImage present 1 " +
        std::string(64, 'a') + " / untouched\nend\n";
    const Case cases[] = {
        {"another user's record", {.path = "kelob@ckup.record", .content = hostile, .owner = 1000}},
        {"a link at the record", {.path = "kelob@ckup.record", .symlinkTarget = "/etc/passwd"}},
        {"a directory at the record", {.path = "kelob@ckup.record", .directory = true}},
        {"a directory at its temporary name",
         {.path = ".kelob@ckup.record.new", .directory = true}},
        {"a link at its temporary name",
         {.path = ".kelob@ckup.record.new", .symlinkTarget = "/etc/passwd"}},
    };
    const std::string passwd = updater_test::HostFileContent("/etc/passwd");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelosim::ApplianceSpec layout = UpdateAppliance();
        layout.volumes[0].files.push_back(c.planted);
        Appliance appliance(layout);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_TRUE(r.Logged("/volume1/" + std::string(c.planted.path) + " is not a file of " +
                             "root's: moved aside to /volume1/" + c.planted.path + ".planted."))
            << ::testing::PrintToString(r.Messages());
        EXPECT_EQ(Read(appliance, "/dev/keloboot2"), ReferenceSets().after);
        EXPECT_EQ(appliance.ReadFileOrEmpty("/etc/passwd"), passwd);
        EXPECT_FALSE(appliance.Exists(kRecord));
    }
}

// Root's own record that is not whole (cut short, or damaged) is not guessed at: every run that
// may write stops with 21 and keeps the partition, the backup and the record as they are.
TEST(NextRun, ARecordThatCannotBeReadStopsTheRunAndKeepsEverything) {
    Appliance appliance(UpdateAppliance());
    const std::string midInstall = PointAt("rename", "/tmp/bootmnt/zImage");
    ASSERT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = midInstall})));
    std::string record = appliance.ReadFileOrEmpty(kRecord);
    ASSERT_NE(record.find("\nend\n"), std::string::npos);
    record.resize(record.size() / 2);  // as a record cut short would be
    appliance.WriteDeviceFile("/volume1",
                              {.path = "kelob@ckup.record", .content = record, .mode = 0600});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-f", updater_test::kReleaseDir}}) {
        RunResult r = Update(appliance, args);
        EXPECT_EQ(r.ExitCode(), 21) << r.err;
        EXPECT_TRUE(r.Logged("the update record /volume1/kelob@ckup.record cannot be read"));
        EXPECT_EQ(Holds(appliance), "mixed+backup");
        EXPECT_EQ(appliance.ReadFileOrEmpty(kRecord), record);
    }
}

// Another user's directory at the backup's name, on a run that makes no backup of its own, is
// moved aside with its owner's files, never emptied.
TEST(NextRun, AnotherUsersDirectoryAtTheBackupIsMovedAsideNotEmptied) {
    kelosim::ApplianceSpec layout = UpdateAppliance();
    auto &volume = layout.volumes[0].files;
    volume.push_back({.path = "upd@te/noflashupdate", .content = ""});
    volume.push_back({.path = "kelob@ckup", .directory = true, .mode = 0755, .owner = 1000});
    volume.push_back({.path = "kelob@ckup/theirs", .content = "their file", .owner = 1000});
    Appliance appliance(layout);
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_TRUE(
        r.Logged("/volume1/kelob@ckup is not a directory of root's: moved aside to "
                 "/volume1/kelob@ckup.planted."))
        << ::testing::PrintToString(r.Messages());
    RunResult look = appliance.Run({"/bin/sh", "-c", "cat /volume1/kelob@ckup.planted.*/theirs"});
    EXPECT_EQ(look.out, "their file");
    EXPECT_FALSE(appliance.Exists(kBackup));
}
