// The factory partition end to end: the boot loader's upgrade decision and its writing with
// verification and retries, the group update's special copy, and the factory mode, by the
// real binary in a simulated appliance.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::AddReleaseBootLoader;
using updater_test::AddReleaseFile;
using updater_test::Calls;
using updater_test::Entry;
using updater_test::ExpectBootMediaReleased;
using updater_test::ExpectFailure;
using updater_test::FindFile;
using updater_test::GrubVersionFile;
using updater_test::kNewBootLoader;
using updater_test::kNewOldModelLoader;
using updater_test::kOldBootLoader;
using updater_test::kReleaseDir;
using updater_test::SetFactoryPartition;
using updater_test::SetHardware;
using updater_test::Update;
using updater_test::UpdateAppliance;

constexpr char kCurrentModel[] = "OVX1000\n";
constexpr char kBackupFile[] = "/volume1/kelob@ckup/zImage";

std::string OnFactory(const Appliance &appliance, const std::string &name) {
    return appliance.ReadFileOrEmpty("/dev/keloboot1/" + name);
}

bool Succeeded(const std::string &mountCall) {
    return mountCall.size() >= 2 && mountCall.compare(mountCall.size() - 2, 2, " 0") == 0;
}

// The successful mounts of the factory partition.
long FactoryMounts(const Appliance &appliance) {
    auto calls = Calls(appliance, {"mount /dev/keloboot1 /tmp/bootmnt "});
    return std::count_if(calls.begin(), calls.end(), Succeeded);
}

// As ExpectBootMediaReleased, also for a run that never created the lock.
void ExpectReleased(const RunResult &r, const Appliance &appliance) {
    if (Calls(appliance, {"exit boot-sem "}) == std::vector<std::string>{"exit boot-sem none"}) {
        EXPECT_EQ(r.mountsAfter.find(" /tmp/bootmnt "), std::string::npos) << r.mountsAfter;
        EXPECT_EQ(appliance.InstallFlagCount(), 0);
        return;
    }
    ExpectBootMediaReleased(r, appliance);
}

long Count(const RunResult &r, const std::string &text, int severity = -1) {
    auto messages = r.Messages(severity);
    return std::count_if(messages.begin(), messages.end(), [&](const std::string &message) {
        return message.find(text) != std::string::npos;
    });
}

// The mount point holds one partition at a time, and the run unmounts only what it mounted:
// every successful mount is followed by exactly one unmount before the next mount.
void ExpectMountsPaired(const Appliance &appliance) {
    bool held = false;
    for (const auto &call : Calls(appliance, {"mount ", "umount "})) {
        if (call.rfind("umount ", 0) == 0) {
            EXPECT_TRUE(held) << "unmounted what the run did not mount";
            held = false;
        } else if (Succeeded(call)) {
            EXPECT_FALSE(held) << "mounted over a mounted partition: " << call;
            held = true;
        }
    }
    EXPECT_FALSE(held);
}

// An installed factory partition whose loader is older than the release's (3 against 4).
ApplianceSpec BootLoaderRelease() {
    ApplianceSpec layout = UpdateAppliance();
    AddReleaseBootLoader(layout, "4");
    SetFactoryPartition(layout, "3");
    SetHardware(layout, kCurrentModel, "25556");
    return layout;
}

// The release's loader differs from its list line: it never verifies once written.
void BreakReleaseLoader(ApplianceSpec &layout) {
    FindFile(layout.volumes[0].files, "upd@te/KeloBootLoader.efi")->content =
        "a boot loader that its list does not describe";
}

TEST(FactoryUpdate, TheBootLoaderIsWrittenWhenTheBuildOrTheVersionAsksForIt) {
    struct Case {
        const char *name;
        std::string model;      // as the kernel gives it; empty: no model file
        std::string build;      // installed build number
        std::string installed;  // GRUB_VER on the partition; empty: none
        std::string package;    // GRUB_VER in the release; empty: none
        bool loaderInRelease;
        const std::string *written;  // the loader written, or null
        long mounts;                 // of the factory partition
        std::string versionAfter;    // GRUB_VER on the partition after the run
    };
    const Case cases[] = {
        {"current model below its threshold, versions equal", kCurrentModel, "5000", "3", "3", true,
         &kNewBootLoader, 3, "3"},
        {"VR210+ with a line feed below its threshold", "VR210+\n", "7000", "3", "3", true,
         &kNewOldModelLoader, 3, "3"},
        {"VR1950qx+ with CR LF below its threshold", "VR1950qx+\r\n", "7000", "3", "3", true,
         &kNewOldModelLoader, 3, "3"},
        {"current model above its threshold, versions equal", kCurrentModel, "7000", "3", "3", true,
         nullptr, 2, "3"},
        {"a newer release version", kCurrentModel, "8000", "3", "4", true, &kNewBootLoader, 3, "4"},
        {"the same release version", kCurrentModel, "8000", "3", "3", true, nullptr, 2, "3"},
        {"a release without KeloBootLoader.efi", kCurrentModel, "8000", "3", "4", false, nullptr, 1,
         "3"},
        {"a partition without GRUB_VER takes the release's", kCurrentModel, "8000", "", "5", true,
         nullptr, 2, "5"},
        {"an installed version 0 counts as unknown", kCurrentModel, "8000", "0", "5", true, nullptr,
         2, "0"},
        {"a release version 100 counts as absent", kCurrentModel, "8000", "3", "100", true, nullptr,
         2, "3"},
        {"no model string", "", "5000", "3", "4", true, nullptr, 0, "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        AddReleaseBootLoader(layout, c.package);
        if (!c.loaderInRelease) {
            updater_test::RemoveReleaseFile(layout, "KeloBootLoader.efi");
        }
        SetFactoryPartition(layout, c.installed);
        SetHardware(layout, c.model, c.build);
        Appliance appliance(layout);
        RunResult r = Update(appliance, {"-f", kReleaseDir});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(FactoryMounts(appliance), c.mounts);
        const std::string loader = c.written != nullptr ? *c.written : kOldBootLoader;
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/KeloBootLoader.efi"), loader);
        // Whichever file the loader came from, its list names it as installed.
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/checksum.kelo"),
                  Entry("KeloBootLoader.efi", loader, c.written != nullptr ? 2 : 1));
        EXPECT_FALSE(appliance.Exists("/dev/keloboot1/EFI/boot/grub.oldmodel"));
        EXPECT_EQ(OnFactory(appliance, "GRUB_VER"), GrubVersionFile(c.versionAfter));
        EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{});
        EXPECT_FALSE(r.Logged("failed to verify images"));
        ExpectMountsPaired(appliance);
        ExpectReleased(r, appliance);
    }
}

// Five attempts, each writing the loader again: the release's version is never recorded on
// the partition for a loader that did not verify, so no retry takes it for installed. The
// factory mode ends with 21; the update rolls the boot partition back. Either way the loader
// that was there goes back from the backup taken before the first write, and the backup and
// its record go once it is back.
TEST(FactoryUpdate, ABootLoaderThatNeverVerifiesIsWrittenFiveTimes) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool update;
    };
    const Case cases[] = {
        {"factory mode", {"-f", kReleaseDir}, false},
        {"update", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BootLoaderRelease();
        BreakReleaseLoader(layout);
        Appliance appliance(layout);
        RunResult r = Update(appliance, c.args);
        if (c.update) {
            ExpectFailure(r, appliance, 21, "P:-21");
            EXPECT_TRUE(r.Logged("fail to upgrade factory partition"));
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kZImage);
        } else {
            EXPECT_EQ(r.ExitCode(), 21) << r.err;
            ExpectBootMediaReleased(r, appliance);
        }
        // Per attempt: the installed version read, the loader written, the verification; then
        // the restore and its read-back.
        EXPECT_EQ(FactoryMounts(appliance), 17);
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/KeloBootLoader.efi"), kOldBootLoader);
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup.record"));
        EXPECT_EQ(Count(r, "failed to verify images, retry"), 5);
        EXPECT_TRUE(r.Logged("failed to verify images, retry 4"));
        EXPECT_EQ(OnFactory(appliance, "GRUB_VER"), GrubVersionFile("3"));
        EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{});
        ExpectMountsPaired(appliance);
    }
}

// A write step that fails makes the attempt fail with the step's exit code; the attempts are
// retried, and after the fifth the factory mode ends with the negative result.
TEST(FactoryUpdate, AFailedWriteStepIsRetried) {
    struct Case {
        const char *name;
        std::string model;
        std::string build;
        const char *logged;
    };
    const Case cases[] = {
        {"no list line for the loader", kCurrentModel, "25556", "Failed to get checksum, Error[1]"},
        {"the old models' loader missing from the release", "VR210+\n", "7000",
         "Failed to update GRUB, Error[1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BootLoaderRelease();
        SetHardware(layout, c.model, c.build);
        auto &list = FindFile(layout.volumes[0].files, updater_test::kReleaseList)->content;
        list = std::regex_replace(list, std::regex("KeloBootLoader"), "OtherLoader");
        updater_test::RemoveReleaseFile(layout, "grub.oldmodel");
        Appliance appliance(layout);
        RunResult r = Update(appliance, {"-f", kReleaseDir});
        EXPECT_EQ(r.ExitCode(), 255) << r.err;
        EXPECT_EQ(Count(r, c.logged), 5);
        EXPECT_EQ(Count(r, "failed to update factory partition, retry", LOG_INFO), 5);
        EXPECT_TRUE(r.Logged("failed to update factory partition, retry 4", LOG_INFO));
        // Two an attempt, then the restore of what was backed up and its read-back.
        EXPECT_EQ(FactoryMounts(appliance), 12);
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/KeloBootLoader.efi"), kOldBootLoader);
        EXPECT_EQ(OnFactory(appliance, "GRUB_VER"), GrubVersionFile("3"));
        EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{});
        ExpectMountsPaired(appliance);
        ExpectReleased(r, appliance);
    }
}

// A group update stops at the first failed verification, with the backup directory kept.
TEST(FactoryUpdate, AGroupUpdateStopsAtTheFirstFailedVerificationWithoutRollback) {
    ApplianceSpec layout = BootLoaderRelease();
    BreakReleaseLoader(layout);
    layout.volumes[0].files.push_back({.path = "kelob@ckup/zImage", .content = "backup"});
    Appliance appliance(layout);
    RunResult r = Update(appliance, {"-g"});
    ExpectFailure(r, appliance, 21, "P:-21");
    EXPECT_EQ(FactoryMounts(appliance), 3);
    EXPECT_EQ(Count(r, "failed to verify images, retry"), 1);
    EXPECT_FALSE(r.Logged("fail to upgrade factory partition"));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kBackupFile), "backup");
    // Not rolled back: the boot partition keeps the new images.
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
    ExpectMountsPaired(appliance);
}

// The factory partition as the kernel has it (vfat, or ext2 on a kernel without vfat), and
// told to be vfat where it is ext2; in the virtual appliance, vfat on Debian's kernel.
class FactoryUpdateOn : public updater_test::OnBothMachines {};
INSTANTIATE_ON_BOTH_MACHINES(FactoryUpdateOn);

TEST_P(FactoryUpdateOn, AFullUpdateWritesTheNewBootLoaderAndRecordsItsVersion) {
    const bool virtualMachine = GetParam() == updater_test::Machine::Virtual;
    const struct {
        const char *name;
        std::string toldVfat;  // the device the program is told is vfat
        bool vfat;
    } cases[] = {
        {"as the kernel has it", "", virtualMachine || kelosim::KernelSupports("vfat")},
        {"told vfat", "/dev/keloboot1", true},
    };
    for (const auto &c : cases) {
        if (virtualMachine && !c.toldVfat.empty()) {
            continue;  // it is vfat there
        }
        SCOPED_TRACE(c.name);
        Appliance appliance(updater_test::On(GetParam(), BootLoaderRelease()));
        RunResult r = Update(appliance, {}, {.vfat = c.toldVfat});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/KeloBootLoader.efi"), kNewBootLoader);
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/checksum.kelo"),
                  Entry("KeloBootLoader.efi", kNewBootLoader, 2));
        EXPECT_EQ(OnFactory(appliance, "GRUB_VER"), GrubVersionFile("4"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
        EXPECT_EQ(FactoryMounts(appliance), 3);
        EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{});
        ExpectMountsPaired(appliance);
        ExpectBootMediaReleased(r, appliance);
        // The loader the machine starts from is never half written: whole and synced under a
        // temporary name, then renamed over the old one; its list likewise; the directory
        // last. On vfat a renamed file's entry is written with the file: both are synced
        // before the directory.
        const std::string dir = "/tmp/bootmnt/EFI/boot/";
        std::vector<std::string> expected;
        for (const char *name : {"KeloBootLoader.efi", "checksum.kelo"}) {
            const std::string temp = dir + "." + name + ".new";
            expected.push_back("fsync " + temp);
            expected.push_back("rename " + temp + " " + dir + name);
        }
        if (c.vfat) {
            for (const char *name : {"KeloBootLoader.efi", "checksum.kelo"}) {
                expected.push_back("fsync " + dir + name);
            }
        }
        expected.push_back("fsync /tmp/bootmnt/EFI/boot");
        std::vector<std::string> calls =
            Calls(appliance, {"fsync /tmp/bootmnt/EFI", "rename /tmp/bootmnt/EFI"});
        EXPECT_EQ(calls, expected);
    }
}

// The group update's copy of the ramdisk, kernel and GRUB configuration, with the marker; a
// copy that fails leaves what came before it and is tried again from the first file.
TEST(FactoryUpdate, TheSpecialUpdateCopiesThreeFilesWithRetries) {
    const std::string grubConf = "GRUB configuration of the new release";
    struct Case {
        const char *name;
        bool marker;
        bool zImageBlocked;  // a directory on the partition that the kernel cannot replace
        int status;
    };
    const Case cases[] = {
        {"all three copied", true, false, 0},
        {"the kernel cannot be copied", true, true, 21},
        {"no marker: nothing copied", false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        SetFactoryPartition(layout, "3");
        AddReleaseFile(layout, "grub.conf", grubConf, {});
        if (c.marker) {
            AddReleaseFile(layout, ".update_keloboot1", "", {});
        }
        if (c.zImageBlocked) {
            layout.bootPartitions[0].files.push_back(
                {.path = "zImage/zImage/kept", .content = "in the way"});
        }
        layout.volumes[0].files.push_back({.path = "kelob@ckup/zImage", .content = "backup"});
        Appliance appliance(layout);
        RunResult r = Update(appliance, {"-g"});
        if (c.status == 0) {
            EXPECT_EQ(r.ExitCode(), 0) << r.err;
            ExpectReleased(r, appliance);
        } else {
            ExpectFailure(r, appliance, c.status, "P:-" + std::to_string(c.status));
            EXPECT_TRUE(r.Logged("fail to specially upgrade factory partition"));
        }
        const bool copied = c.marker && !c.zImageBlocked;
        EXPECT_EQ(appliance.Exists("/dev/keloboot1/rd.gz"), c.marker);
        if (c.marker) {
            EXPECT_EQ(OnFactory(appliance, "rd.gz"), updater_test::kNewRamdisk);
        }
        if (c.zImageBlocked) {
            EXPECT_EQ(OnFactory(appliance, "zImage/zImage/kept"), "in the way");
        } else {
            EXPECT_EQ(OnFactory(appliance, "zImage"), copied ? updater_test::kNewZImage : "");
        }
        EXPECT_EQ(OnFactory(appliance, "EFI/boot/grub.conf"), copied ? grubConf : "");
        const long attempts = c.zImageBlocked ? 5 : c.marker ? 1 : 0;
        EXPECT_EQ(FactoryMounts(appliance), attempts);
        EXPECT_EQ(Count(r, "Failed to update zImage on keloboot1"), c.zImageBlocked ? 5 : 0);
        EXPECT_EQ(Count(r, "failed to specially update factory partition, retry", LOG_INFO),
                  c.zImageBlocked ? 5 : 0);
        // The rollback of a group update removes the backup directory; success does too.
        EXPECT_FALSE(appliance.Exists(kBackupFile));
        ExpectMountsPaired(appliance);
    }
}

// The factory mode alone: a directory that cannot be entered, a partition that never mounts
// (the run then unmounts nothing: what sits at the mount point is not its own), and a
// verification mount that fails once (the next attempt writes the loader again).
TEST(FactoryUpdate, FactoryModeOutcomes) {
    // A mount of the factory partition makes one mount call on ext2, two on vfat (ext2 is
    // tried first).
    const int callsPerMount = kelosim::KernelSupports("vfat") ? 2 : 1;
    struct Case {
        const char *name;
        std::string dir;
        bool unformatted;
        int failMount;  // the factory mount that fails, counted from 1; 0: none
        int status;
        const char *logged;
        long mounts;
        const std::string *loaderAfter;  // null: not readable
    };
    const Case cases[] = {
        {"directory missing", "/volume1/missing", false, 0, 3, "fail to chdir, errno = 2", 0,
         &kOldBootLoader},
        {"the partition never mounts", kReleaseDir, true, 0, 255,
         "Failed to mount factory partition", 0, nullptr},
        {"the verification mount fails once", kReleaseDir, false, 3, 0,
         "Failed to mount factory partition", 5, &kNewBootLoader},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BootLoaderRelease();
        if (c.unformatted) {
            layout.bootPartitions[0].fsType.clear();
            layout.bootPartitions[0].files.clear();
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, {"-f", c.dir}, {.failMount = c.failMount * callsPerMount});
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_TRUE(r.Logged(c.logged));
        EXPECT_EQ(FactoryMounts(appliance), c.mounts);
        EXPECT_EQ(static_cast<long>(Calls(appliance, {"umount "}).size()), c.mounts);
        EXPECT_EQ(Count(r, "failed to update factory partition, retry", LOG_INFO),
                  c.unformatted ? 5 : 0);
        if (c.loaderAfter != nullptr) {
            EXPECT_EQ(OnFactory(appliance, "EFI/boot/KeloBootLoader.efi"), *c.loaderAfter);
            EXPECT_EQ(OnFactory(appliance, "GRUB_VER"),
                      GrubVersionFile(c.loaderAfter == &kNewBootLoader ? "4" : "3"));
        }
        ExpectMountsPaired(appliance);
        ExpectReleased(r, appliance);
    }
}

}  // namespace
