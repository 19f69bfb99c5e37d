// The update sequence end to end: the real binary, started from its release directory in a
// simulated appliance, through its phases, exits and reports.
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::Calls;
using updater_test::Entry;
using updater_test::ExpectBootMediaReleased;
using updater_test::ExpectFailure;
using updater_test::kCongratulations;
using updater_test::kProgress;
using updater_test::kUpdaterInRelease;
using updater_test::LastLogLine;
using updater_test::Record;
using updater_test::Update;
using updater_test::UpdateAppliance;

std::vector<std::string> MountsAndPauses(const Appliance &appliance) {
    return Calls(appliance, {"mount ", "umount ", "sleep ", "holder "});
}

constexpr char kBootMount[] = "mount /dev/keloboot2 /tmp/bootmnt ext2 0";
constexpr char kBootUnmount[] = "umount /tmp/bootmnt";

// The mounts and pauses of a full update that passes its first verification.
std::vector<std::string> FullUpdateMounts() {
    return {kBootMount, kBootUnmount, kBootMount, kBootUnmount, kBootMount,  kBootUnmount,
            kBootMount, kBootUnmount, "sleep 5",  kBootMount,   kBootUnmount};
}

// The full update and the rollback run in both appliances.
class UpdateOn : public updater_test::OnBothMachines {};
INSTANTIATE_ON_BOTH_MACHINES(UpdateOn);

TEST_P(UpdateOn, SucceedsFromARelativeProgramPath) {
    ApplianceSpec layout = updater_test::On(GetParam(), UpdateAppliance());
    layout.volumes[0].files.push_back({.path = "upd@te/updater_manutil",
                                       .content = "#!/bin/sh\necho \"$@\" > /tmp/manutil.args\n",
                                       .mode = 0755});
    Appliance appliance(layout);
    // Started as "upd@te/updater" from "/volume1": the second entry of the directory must not
    // derive it again from the relative path.
    // The one run without the call recorder: the real five-second pause.
    RunResult r =
        appliance.Run({kUpdaterInRelease}, {.cwd = "/volume1", .argv0 = "upd@te/updater"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // R:0 written over C:100: the two older blanks stay behind the record.
    EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "R:0:        ");
    EXPECT_EQ(LastLogLine(appliance), kCongratulations);
    EXPECT_TRUE(r.Logged(kCongratulations, LOG_ERR));
    for (const char *line :
         {"==== Start flash update ====", "The KeloBoot partitions exist.",
          "==== Finish flash update ====", "==== Finish updater post-action ===="}) {
        EXPECT_TRUE(r.Logged(line)) << line;
    }
    EXPECT_FALSE(r.Logged("failed to verify images"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/manutil.args"), "/volume1/upd@te /volume1\n");
    EXPECT_FALSE(appliance.Exists("/dev/keloboot2/i211Tools.tgz"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
    ExpectBootMediaReleased(r, appliance);
}

TEST(Update, TheBootMediaAreHeldStepByStepWithAPauseBeforeTheVerification) {
    Appliance appliance(UpdateAppliance());
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // Three removals of obsolete files, each under a mount of its own (101010); then the
    // images' mount (1), the remount before the verification (01), and the unmount before
    // the factory step (0).
    EXPECT_EQ(r.installFlagWrites, "1010101010");
    // The remount waits five seconds with the partition unmounted, so that the verification
    // reads the medium rather than the cache.
    EXPECT_EQ(MountsAndPauses(appliance), FullUpdateMounts());
    ExpectBootMediaReleased(r, appliance);
}

// An unmount before a read-back that does not take effect (busy) leaves the old mount: a
// mount on top would read back the cache, so that pass fails and nothing is stacked.
TEST(Update, ABusyUnmountBeforeTheReadBackFailsThatPassWithoutStacking) {
    Appliance appliance(UpdateAppliance());
    // Unmounts 1 to 3 are the removals of obsolete files; the 4th comes before the first
    // read-back.
    RunResult r = Update(appliance, {}, {.busyUmount = 4});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(
        MountsAndPauses(appliance),
        (std::vector<std::string>{kBootMount, kBootUnmount, kBootMount, kBootUnmount, kBootMount,
                                  kBootUnmount, kBootMount, "umount /tmp/bootmnt busy",
                                  kBootUnmount, "sleep 5", kBootMount, kBootUnmount}));
    EXPECT_TRUE(r.Logged("boot partition still mounted (busy), no read-back in pass 0"));
    EXPECT_TRUE(r.Logged("failed to verify images, retry 0"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
    ExpectBootMediaReleased(r, appliance);
}

TEST(Update, NoFlashUpdateSkipsTheBootMedia) {
    ApplianceSpec layout = UpdateAppliance();
    layout.volumes[0].files.push_back({.path = "upd@te/noflashupdate", .content = ""});
    Appliance appliance(layout);
    RunResult r = Update(appliance, {"-s"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(Record(appliance), "S:0");
    EXPECT_TRUE(r.Logged("==== Skip flash update ===="));
    EXPECT_FALSE(r.Logged("==== Start flash update ===="));
    EXPECT_EQ(r.installFlagWrites, "") << "the boot medium was touched";
    EXPECT_TRUE(appliance.Exists("/dev/keloboot2/i211Tools.tgz"));
}

TEST(Update, FailuresBeforeTheBootMedia) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string argv0;
        bool bootPartition;
        std::string installedUnique;
        int code;
        const char *progress;
        const char *logged;
    };
    const Case cases[] = {
        {"bare program name, no updater directory on the volume",
         {"-v", "/volume9"},
         "updater",
         true,
         "kelo_x86_ovx1000",
         3,
         "A:-3",
         "fail to chdir, errno = 2, No such file or directory"},
        {"small update for another model",
         {"-r", "/volume1"},
         "",
         true,
         "kelo_x86_other",
         12,
         "A:-12",
         "Org Unique = [kelo_x86_other], New Unique=[kelo_x86_ovx1000]"},
        {"boot partition that does not mount",
         {},
         "",
         false,
         "kelo_x86_ovx1000",
         21,
         "A:-21",
         "Failed to mount boot partition"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = UpdateAppliance();
        for (auto &file : layout.files) {
            if (file.path == "/etc.defaults/keloinfo.conf") {
                file.content = "unique=\"" + c.installedUnique + "\"\n";
            }
        }
        if (!c.bootPartition) {
            layout.bootPartitions.pop_back();
        }
        Appliance appliance(layout);
        // Started under the argument 0 of the case, so without the recorder's shell.
        std::vector<std::string> argv = {kUpdaterInRelease};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = appliance.Run(argv, {.argv0 = c.argv0});
        SCOPED_TRACE(c.name);
        ExpectFailure(r, appliance, c.code, c.progress);
        EXPECT_TRUE(r.Logged(c.logged));
    }
}

// Cutting "/updater" at its slash leaves an empty directory: the run is refused, never
// turned into a full update from the root directory.
TEST(Update, AProgramAtTheRootIsRefused) {
    ApplianceSpec layout = UpdateAppliance();
    layout.files.push_back({.path = "/updater", .hostSource = UPDATER_BIN, .mode = 0755});
    Appliance appliance(layout);
    RunResult r = appliance.Run({"/updater"});
    ExpectFailure(r, appliance, 3, "A:-3");
    EXPECT_TRUE(r.Logged("fail to chdir, errno = 2, No such file or directory"));
    EXPECT_FALSE(r.Logged("==== Start flash update ===="));
    EXPECT_TRUE(appliance.Exists("/dev/keloboot2/i211Tools.tgz"));
}

// The images are written, the partition's list stays as it was (so it would not verify), and
// without -i no recovery copy is made.
TEST(Update, SmallUpdateKeepsThePartitionListAndSkipsTheVerification) {
    Appliance appliance(UpdateAppliance());
    RunResult r = Update(appliance, {"-r", "/volume1"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(Record(appliance), "R:0");
    EXPECT_FALSE(r.Logged("failed to verify images"));
    // No remount with its pause before a verification.
    EXPECT_EQ(Calls(appliance, {"sleep "}), std::vector<std::string>{});
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/checksum.kelo"), updater_test::kBootList);
    EXPECT_FALSE(r.Logged("checksum generated by"));
    EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{});
    EXPECT_FALSE(appliance.Exists("/dev/sda1/.kelo"));
    ExpectBootMediaReleased(r, appliance);
}

// A release whose kernel image does not match its list's line: the installed partition does
// not verify.
ApplianceSpec Unverifiable() {
    ApplianceSpec layout = UpdateAppliance();
    updater_test::FindFile(layout.volumes[0].files, "upd@te/zImage")->content =
        "a different kernel";
    return layout;
}

// Staged by an earlier run that did not finish: the rollback's clean-up of the volume takes
// it away, a rollback that cannot mount the boot partition leaves it with the backup.
const kelosim::FileSpec kEarlierStaging = {.path = "KeloUpgrade.tar", .content = "earlier"};

TEST_P(UpdateOn, FiveFailedVerificationsRollBack) {
    ApplianceSpec layout = updater_test::On(GetParam(), Unverifiable());
    layout.volumes[0].files.push_back(kEarlierStaging);
    Appliance appliance(layout);
    RunResult r = Update(appliance, {});
    ExpectFailure(r, appliance, 21, "P:-21");
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_TRUE(r.Logged("failed to verify images, retry " + std::to_string(pass))) << pass;
    }
    EXPECT_TRUE(r.Logged("KELOBootVerifyPatch("));
    // Three removals (101010); the images' mount (1) and a remount per verification (01
    // five times); the unmount on the way out (0); then the rollback's own mount with the
    // remount that reads the restored set back (1010).
    EXPECT_EQ(r.installFlagWrites, std::string("101010") + "1" + "0101010101" + "0" + "1010");
    std::vector<std::string> expected = {kBootMount, kBootUnmount, kBootMount, kBootUnmount,
                                         kBootMount, kBootUnmount, kBootMount};
    for (int pass = 0; pass < 5; ++pass) {
        expected.insert(expected.end(), {kBootUnmount, "sleep 5", kBootMount});
    }
    expected.insert(expected.end(),
                    {kBootUnmount, kBootMount, kBootUnmount, "sleep 5", kBootMount, kBootUnmount});
    EXPECT_EQ(MountsAndPauses(appliance), expected);
    // The partition holds the images it had before the update, byte for byte.
    for (const auto &file : layout.bootPartitions[1].files) {
        if (file.path != "i211Tools.tgz") {
            EXPECT_EQ(appliance.ReadFile("/dev/keloboot2/" + file.path), file.content) << file.path;
        }
    }
    // The rollback ends by removing the staged files and the backup directory.
    EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
}

TEST(Update, AVerificationThatPassesOnALaterPassLetsTheUpdateGoOn) {
    Appliance appliance(Unverifiable());
    // Another writer of the same file system puts the right kernel back during the second
    // pause, after the first verification failed and before the second one reads.
    std::string fix =
        "[ \"$(grep -c '^sleep' \"$CALL_RECORDER_FILE\")\" = 2 ] || exit 0; "
        "mkdir -p /tmp/fix && mount /dev/keloboot2 /tmp/fix && printf '%s' '" +
        updater_test::kNewZImage + "' > /tmp/fix/zImage && umount /tmp/fix";
    RunResult r = Update(appliance, {}, {.atSleep = fix});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_TRUE(r.Logged("failed to verify images, retry 0"));
    EXPECT_FALSE(r.Logged("failed to verify images, retry 1"));
    EXPECT_EQ(Calls(appliance, {"sleep "}), std::vector<std::string>(2, "sleep 5"));
    EXPECT_EQ(Record(appliance), "R:0");
    ExpectBootMediaReleased(r, appliance);
}

// The pause before the verification leaves the boot medium to the other writers: a holder
// that takes the lock then keeps the update's remount waiting until it gives the lock back.
TEST(Update, ThePauseBeforeTheVerificationLendsTheLockAndTheRemountWaitsForIt) {
    Appliance appliance(UpdateAppliance());
    RunResult r = Update(appliance, {}, {.atSleep = std::string(BOOT_PROBE_BIN) + " seq lend:1"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> calls = MountsAndPauses(appliance);
    const std::vector<std::string> tail = {
        kBootUnmount, "sleep 5",   "holder takes the lock", "holder gives the lock back",
        kBootMount,   kBootUnmount};
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(tail.size()), calls.end()),
              tail);
    ExpectBootMediaReleased(r, appliance);
}

// A rollback that cannot mount the boot partition leaves the images as they are and keeps
// the backup for a later restore.
TEST(Update, ARollbackThatCannotMountKeepsTheBackup) {
    ApplianceSpec layout = Unverifiable();
    layout.volumes[0].files.push_back(kEarlierStaging);
    Appliance appliance(layout);
    // Mounts 1-3 remove obsolete files, 4 installs, 5-9 verify: the 10th is the rollback's.
    RunResult r = Update(appliance, {}, {.failMount = 10});
    ExpectFailure(r, appliance, 21, "P:-21");
    EXPECT_TRUE(r.Logged("fail to rollback flash (mount)"));
    // Both file-system types tried, nothing unmounted after them.
    std::vector<std::string> calls = MountsAndPauses(appliance);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"mount /dev/keloboot2 /tmp/bootmnt ext2 5",
                                        "mount /dev/keloboot2 /tmp/bootmnt vfat 19"}));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/kelob@ckup/zImage"), updater_test::kZImage);
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar"), "earlier");
    // Lowered again after the failed mount: the rollback's "1" and "0" close the writes.
    EXPECT_EQ(r.installFlagWrites.substr(r.installFlagWrites.size() - 3), "010");
}

// The kernel's install flag is not there or takes no write: each acquisition gives the
// semaphore back at once and the mount goes on without the lock, so the update's every
// mount, unmount and remount completes and nothing waits for a lock left behind.
TEST(Update, AnInstallFlagThatCannotBeRaisedLeavesNoLockBehind) {
    using Flag = ApplianceSpec::InstallFlag;
    for (Flag flag : {Flag::Absent, Flag::Unwritable}) {
        SCOPED_TRACE(flag == Flag::Absent ? "absent" : "unwritable");
        ApplianceSpec layout = UpdateAppliance();
        layout.installFlag = flag;
        Appliance appliance(layout);
        RunResult r = Update(appliance, {}, {});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_TRUE(r.Logged(flag == Flag::Absent
                                 ? "failed to open /proc/sys/kernel/kelo_install_flag"
                                 : "failed to inc refcnt on /proc/sys/kernel/kelo_install_flag"));
        EXPECT_EQ(MountsAndPauses(appliance), FullUpdateMounts());
        EXPECT_EQ(Record(appliance), "R:0");
        ExpectBootMediaReleased(r, appliance);
    }
}

// Every record of the progress file in the order written, as the upgrade service polling it
// may see them.
TEST(Update, ProgressRecordsComeInTheirOrder) {
    const std::vector<std::string> bootMedia = {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60"};
    struct Case {
        const char *name;
        ApplianceSpec layout;
        std::vector<std::string> args;
        std::vector<std::string> records;
    };
    ApplianceSpec noFlash = UpdateAppliance();
    noFlash.volumes[0].files.push_back({.path = "upd@te/noflashupdate", .content = ""});
    std::vector<std::string> full = bootMedia;
    full.insert(full.end(), {"P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"});
    std::vector<std::string> failed = bootMedia;
    for (int pass = 1; pass < 5; ++pass) {
        failed.push_back("P:60");
    }
    failed.push_back("P:-21");
    const Case cases[] = {
        {"full update", UpdateAppliance(), {}, full},
        {"no flash update, final S", noFlash, {"-s"}, {"C:0", "C:70", "C:100", "S:0", "S:0"}},
        {"five failed verifications", Unverifiable(), {}, failed},
    };
    for (const auto &c : cases) {
        Appliance appliance(c.layout);
        RunResult r = Update(appliance, c.args);
        std::vector<std::string> records;
        for (const auto &line : Calls(appliance, {"progress "})) {
            records.push_back(line.substr(std::string("progress ").size()));
        }
        std::vector<std::string> expected;
        for (const auto &record : c.records) {
            expected.push_back(record + ":");
        }
        EXPECT_EQ(records, expected) << c.name << "\n" << r.err;
    }
}

TEST(Update, GroupUpdateNeitherRetriesNorRollsBack) {
    // A backup left by an earlier run: a group update neither writes nor removes it.
    ApplianceSpec layout = Unverifiable();
    layout.volumes[0].files.push_back({.path = "kelob@ckup/zImage", .content = "backup"});
    Appliance appliance(layout);
    RunResult r = Update(appliance, {"-g"});
    ExpectFailure(r, appliance, 21, "P:-21");
    EXPECT_TRUE(r.Logged("failed to verify images, retry 0"));
    EXPECT_FALSE(r.Logged("failed to verify images, retry 1"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/kelob@ckup/zImage"), "backup");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), "a different kernel");

    Appliance good(UpdateAppliance());
    RunResult ok = Update(good, {"-g"});
    EXPECT_EQ(ok.ExitCode(), 0) << ok.err;
    EXPECT_EQ(Record(good), "R:0");
}

TEST(Update, ABootPartitionLostBeforeTheVerificationFailsWithoutRollback) {
    ApplianceSpec layout = UpdateAppliance();
    layout.volumes[0].files.push_back({.path = "kelob@ckup/zImage", .content = "backup"});
    Appliance appliance(layout);
    // The device goes away during the pause before the verification's remount.
    std::string script =
        "(while ! grep -q '^P:60' /tmp/update.progress 2>/dev/null; do sleep 0.05; done; "
        "rm /dev/keloboot2) & " +
        std::string(kUpdaterInRelease) + "; status=$?; wait; exit $status";
    RunResult r = appliance.Run({"/bin/sh", "-c", script});
    ExpectFailure(r, appliance, 21, "P:-21");
    EXPECT_TRUE(r.Logged("fail to unlock boot partition"));
    EXPECT_TRUE(appliance.Exists("/volume1/kelob@ckup/zImage"));
}

TEST(RecoveryCheck, VerifiesTheRecoveryCopy) {
    ApplianceSpec layout = UpdateAppliance();
    std::string image = "recovery image";
    layout.files.push_back({.path = "/tmp/root/.kelo/patch/zImage", .content = image});
    layout.files.push_back(
        {.path = "/tmp/root/.kelo/patch/checksum.kelo", .content = Entry("zImage", image, 2)});
    layout.files.push_back({.path = "/tmp/bad/.kelo/patch/zImage", .content = image + "!"});
    layout.files.push_back(
        {.path = "/tmp/bad/.kelo/patch/checksum.kelo", .content = Entry("zImage", image, 2)});
    Appliance appliance(layout);
    EXPECT_EQ(updater_test::RunUpdater(appliance, {"-a", "/tmp/root"}).ExitCode(), 0);
    RunResult bad = updater_test::RunUpdater(appliance, {"-a", "/tmp/bad"});
    EXPECT_EQ(bad.ExitCode(), 255);
    EXPECT_TRUE(bad.Logged("fail to verify recover patch at /tmp/bad/.kelo/patch"));
}

TEST(DiskCheck, ChecksTheSystemOnTheDiskInANetworkInstall) {
    struct Case {
        const char *name;
        bool systemOnDisk;
        const char *releaseVersion;  // nullptr: none
        const char *supportRaid;
        int status;
    };
    const std::string downgrade =
        std::regex_replace(updater_test::kReleaseVersion, std::regex("42218"), "20000");
    const Case cases[] = {
        {"newer release over the system", true, updater_test::kReleaseVersion.c_str(), "no", 0},
        {"no system on the disk", false, updater_test::kReleaseVersion.c_str(), "no", 0},
        {"release without a version record", true, nullptr, "no", 7},
        {"older release refused by the gate", true, downgrade.c_str(), "no", 10},
        {"system partition that does not mount", true, updater_test::kReleaseVersion.c_str(), "yes",
         5},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = ApplianceSpec::Standard();
        layout.initrd = false;
        layout.files.push_back({.path = "/etc.defaults/keloinfo.conf",
                                .content = std::string("supportraid=\"") + c.supportRaid + "\"\n"});
        if (c.systemOnDisk) {
            auto &root = layout.systemDisk->partitions[0].files;
            root.push_back(
                {.path = "etc.defaults/VERSION", .content = updater_test::kInstalledVersion});
            root.push_back(
                {.path = "etc.defaults/keloinfo.conf", .content = updater_test::kInstalledInfo});
        }
        layout.volumes[0].files.push_back({.path = "new/.keep", .content = ""});
        if (c.releaseVersion != nullptr) {
            layout.volumes[0].files.push_back({.path = "new/VERSION", .content = c.releaseVersion});
        }
        Appliance appliance(layout);
        RunResult r = updater_test::RunUpdater(appliance, {"-d", "/volume1/new"});
        EXPECT_EQ(r.ExitCode(), c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.mountsAfter.find(" /tmpRoot "), std::string::npos) << c.name;
        EXPECT_FALSE(appliance.Exists(kProgress)) << c.name;
    }
}

// A caller that ignores SIGCHLD hands that on through exec: the kernel would reap every child
// and each would look successful. A system partition that does not mount must still fail the
// check.
TEST(DiskCheck, AStartWithSIGCHLDIgnoredStillSeesHowChildrenEnded) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.initrd = false;
    // The RAID device the check mounts does not exist.
    layout.files.push_back(
        {.path = "/etc.defaults/keloinfo.conf", .content = "supportraid=\"yes\"\n"});
    layout.volumes[0].files.push_back(
        {.path = "new/VERSION", .content = updater_test::kReleaseVersion});
    Appliance appliance(layout);
    RunResult r =
        appliance.Run({UPDATER_PROBE_BIN, "ignore-sigchld", UPDATER_BIN, "-d", "/volume1/new"});
    EXPECT_EQ(r.ExitCode(), 5) << r.err;
    EXPECT_TRUE(r.Logged("fail to mount root partition at /tmpRoot"));
    EXPECT_EQ(r.mountsAfter.find(" /tmpRoot "), std::string::npos);
}

// The other half: with SIGCHLD ignored a child that succeeded could not be waited for, and
// the updater's own runner would take the checksum tool's clean exit for a failure.
TEST(RecoveryCheck, AStartWithSIGCHLDIgnoredStillVerifies) {
    ApplianceSpec layout = UpdateAppliance();
    std::string image = "recovery image";
    layout.files.push_back({.path = "/tmp/root/.kelo/patch/zImage", .content = image});
    layout.files.push_back(
        {.path = "/tmp/root/.kelo/patch/checksum.kelo", .content = Entry("zImage", image, 2)});
    Appliance appliance(layout);
    RunResult r =
        appliance.Run({UPDATER_PROBE_BIN, "ignore-sigchld", UPDATER_BIN, "-a", "/tmp/root"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_FALSE(r.Logged("fail to verify recover patch"));
}

}  // namespace
