// Faults of the disk, the kernel and the caller, each injected into a full update of the real
// binary in the simulated appliance: the run ends with the status the failure calls for and a
// last progress record that says so, each boot medium keeps its old or its new set, every file
// of it (or the backup the medium's whole old set), their file systems are clean, a run that
// succeeds leaves both media new, and the next run without the fault finishes the update. For
// the fixture's four files of the boot partition and for a release that writes both media.
// The test command runs a spread of the failing writes; UPDATER_FAULT_SWEEP=full fails every
// write of a full update, and UPDATER_KILL_TABLE=PATH collects the tables of what each fault
// left.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

// Where the program mounts each boot medium in turn.
constexpr char kMountPoint[] = "/tmp/bootmnt";

bool FullFaultSweep() {
    const char *sweep = getenv("UPDATER_FAULT_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

// Files left beside the old or new sets on the boot media, and on the volume beside the release
// and what a finished update stages: a failed run's leftovers.
std::string Leftovers(Appliance &appliance, const MediaReference &reference) {
    std::string boot = "-e lost+found", factory = "-e lost+found";
    for (const Media *media : {&reference.before, &reference.after}) {
        for (const auto &[name, content] : media->boot) {
            boot += " -e '" + name + "'";
        }
        for (const auto &[name, content] : media->factory) {
            factory += " -e '" + name + "'";
        }
    }
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "mkdir -p /tmp/look && mount -o ro /dev/keloboot2 /tmp/look && "
         "(cd /tmp/look && ls -A | grep -v -x -F " +
             boot +
             " | sed 's|^|boot:|'); umount /tmp/look; "
             "mount -o ro /dev/keloboot1 /tmp/look && "
             "(cd /tmp/look && find . -type f | sed 's|^\\./||' | grep -v -x -F " +
             factory +
             " | sed 's|^|factory:|'); umount /tmp/look; "
             "(cd /volume1 && ls -A | grep -v -x -e lost+found -e upd@te -e kelob@ckup "
             "-e KeloUpgrade.tar -e KeloUpgrade.tar.gz -e checksum.kelo | sed 's|^|volume:|'); "
             "true"});
    std::string text = r.out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "-" : text.substr(0, text.size() - 1);
}

struct Outcome {
    std::string fault;
    int status = -1;
    std::string record;
    MediaHeld held;
    std::string fsck;
    std::string left;
    std::string reruns;
};

void WriteOutcomes(const std::string &title, const std::vector<Outcome> &outcomes) {
    std::ostringstream table;
    table << "## " << title << "\n\n| fault | exit status | last record | boot partition after | "
          << "factory partition after | fsck | left on the media and the volume | next runs |\n"
          << "|---|---|---|---|---|---|---|---|\n";
    for (const auto &o : outcomes) {
        table << "| " << o.fault << " | " << o.status << " | " << o.record << " | " << o.held.boot
              << " | " << o.held.factory << " | " << o.fsck << " | " << o.left << " | " << o.reruns
              << " |\n";
    }
    WriteTable(table.str());
}

// A failed run leaves the medium's old set, or its whole backup beside what it could not undo.
bool OldOrBackedUp(const std::string &held) {
    return held.rfind("old", 0) == 0 || held.find("+backup") != std::string::npos;
}

// Where the factory partition's step meets a fault it does not count as the update's, the run
// succeeds and leaves the boot loader as the next run finds it: a mount that fails while the
// installed loader's version is read asks for no upgrade, and the loader's new version file
// is written only once the loader verified, its copy's result not the update's. The
// partition then holds its old set, or the new loader and list with the old version file.
bool LoaderLeftToTheNextRun(const Files &factory, const MediaReference &reference) {
    Files newLoader = reference.after.factory;
    if (auto version = reference.before.factory.find("GRUB_VER");
        version != reference.before.factory.end()) {
        newLoader[version->first] = version->second;
    }
    return factory == reference.before.factory || factory == newLoader;
}

// What the run of the release left, as the faulted run left it and as an interrupted run may.
Outcome Left(const Release &release, const std::string &fault, Appliance &appliance,
             const RunResult &r) {
    const MediaReference &reference = ReferenceOf(release);
    Outcome o;
    o.fault = fault;
    o.status = r.ExitCode();
    o.record = Record(appliance);
    o.held = HeldBy(appliance, reference.before, reference.after);
    o.fsck = FsckBootMedia(appliance);
    o.left = Leftovers(appliance, reference);
    return o;
}

// What the faulted run left, checked against the promise, then the runs that finish the update.
Outcome Observe(const Release &release, const std::string &fault, Appliance &appliance,
                const RunResult &r) {
    Outcome o = Left(release, fault, appliance, r);
    EXPECT_TRUE(r.Exited()) << fault << r.err;
    // A run that ends says how in its last record: minus its status, or R:0.
    EXPECT_TRUE(std::regex_match(
        o.record,
        std::regex("[A-Z]:" + (o.status == 0 ? std::string("0") : "-" + std::to_string(o.status)))))
        << fault << ": " << o.record << " status " << o.status;
    const std::string listed = release.listed ? Holds(appliance) : "";
    if (release.listed) {
        EXPECT_TRUE(KeepsTheInvariant(listed)) << fault << ": " << listed;
    }
    const MediaReference &reference = ReferenceOf(release);
    const Media now = Read(appliance);
    // The factory partition's step leaves its loader to the next run where a fault meets what
    // it does not count as the update's (see LoaderLeftToTheNextRun): the next run writes it.
    const bool loaderLeft = o.status == 0 && now != reference.after &&
                            now.boot == reference.after.boot &&
                            LoaderLeftToTheNextRun(now.factory, reference);
    EXPECT_TRUE(o.held.Kept() || loaderLeft)
        << fault << ": " << o.held.boot << ", " << o.held.factory;
    EXPECT_EQ(o.fsck, "clean") << fault;
    if (o.status == 0) {
        if (release.listed) {
            EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new") << fault;
        }
    } else {
        // A failed run leaves the old set, or the whole backup beside what it could not undo.
        if (release.listed) {
            EXPECT_TRUE(OldOrBackedUp(listed)) << fault << ": " << listed;
        }
        EXPECT_TRUE(OldOrBackedUp(o.held.boot) && OldOrBackedUp(o.held.factory))
            << fault << ": " << o.held.boot << ", " << o.held.factory;
    }
    if (o.status == 0 && now != reference.after) {
        // After success both media hold the new set, but for the loader left to the next run.
        EXPECT_TRUE(loaderLeft) << fault << ": " << o.held.boot << ", " << o.held.factory;
        o.reruns = RunToTheEnd(appliance) + " (the loader)";
        EXPECT_TRUE(Finished(release, appliance)) << fault << " " << o.reruns;
        return o;
    }
    if (o.status == 0 && !appliance.Exists("/volume1/kelob@ckup.record")) {
        o.reruns = "-";  // the update is done and verified: nothing left to finish
        return o;
    }
    o.reruns = RunToTheEnd(appliance);
    EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup.record")) << fault;
    if (release.listed) {
        EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new") << fault << " " << o.reruns;
    }
    EXPECT_EQ(Record(appliance), "R:0") << fault;
    EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup")) << fault;
    if (release.listed) {
        EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/checksum.kelo"), ReferenceSets().staged)
            << fault;
    }
    EXPECT_TRUE(Finished(release, appliance)) << fault << " " << o.reruns;
    return o;
}

// Whether the write that failed was one of the update record's after the first: the step it
// records once the boot media are written.
bool FailedWriteIsTheRecordsStep(const Appliance &appliance) {
    std::vector<std::string> failed = Calls(appliance, {"write-failed "});
    const bool record = failed.size() == 1 &&
                        failed[0].find(" /volume1/.kelob@ckup.record.new ") != std::string::npos;
    return record && !Calls(appliance, {"rename /volume1/.kelob@ckup.record.new"}).empty();
}

// The writes of a full update, the program's and its children's, to a place ("boot": the
// boot media, each mounted in turn at "/tmp/bootmnt", "volume", "system": the system
// partition that takes the recovery copy), counted by the recorder while none fails.
int WritesTo(const Release &release, const std::string &place) {
    Appliance appliance(release.layout());
    RunResult r = Update(appliance, {}, {.failWrite = place + ":1000000:5"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> counted = Calls(appliance, {"writes " + place + " "});
    return counted.size() == 1 ? std::atoi(counted[0].c_str() + 7 + place.size()) : 0;
}

// The first write to a place that goes to the factory partition's boot loader or to the
// factory partition's part of the backup, as the recorder counts the place's writes: the
// program's own write points there (no child writes to the boot media, nor to the volume
// before the boot media are done), or 0 where the release writes none.
int FirstFactoryWrite(const Release &release, const std::string &place) {
    if (place == "system") {
        return 0;
    }
    const std::string prefix = place == "boot" ? "/tmp/bootmnt/" : "/volume";
    const std::string factory =
        place == "boot" ? "/tmp/bootmnt/EFI/" : "/volume1/kelob@ckup/keloboot1/";
    int n = 0;
    for (const Point &p : ReferenceOf(release).points) {
        if (p.kind != "write" || p.detail.rfind(prefix, 0) != 0) {
            continue;
        }
        ++n;
        if (p.detail.rfind(factory, 0) == 0) {
            return n;
        }
    }
    return 0;
}

// Where the write that failed went in the factory partition's step: "backup" (the partition's
// files into the backup), "loader" (the loader and its list), "version" (the loader's version
// file), or "" (elsewhere).
std::string FactoryStepWrite(const Appliance &appliance) {
    bool factoryMounted = false;
    for (const std::string &line : Calls(appliance, {"mount ", "umount ", "write-failed "})) {
        std::istringstream words(line);
        std::string head, first, second;
        words >> head >> first >> second;
        if (head == "mount") {
            std::string type, result;
            words >> type >> result;
            factoryMounted =
                second == kMountPoint && result == "0" ? first == "/dev/keloboot1" : factoryMounted;
        } else if (head == "umount" && first == kMountPoint) {
            factoryMounted = false;
        } else if (head == "write-failed") {
            std::string path;
            words >> path;
            if (path.rfind(std::string(kBackupDir) + "/" + kFactoryInBackup, 0) == 0) {
                return "backup";
            }
            if (!factoryMounted) {
                return "";
            }
            return path == std::string(kMountPoint) + "/.GRUB_VER.new" ? "version" : "loader";
        }
    }
    return "";
}

// EIO and ENOSPC at the Nth write to each place: every write in a full sweep, else the
// release's short form.
void SweepFailedWrites(const Release &release,
                       const std::function<std::vector<int>(const std::string &, int)> &shortForm) {
    std::vector<Outcome> outcomes;
    for (const std::string place : {"boot", "volume", "system"}) {
        const int writes = WritesTo(release, place);
        ASSERT_GT(writes, 2) << place;
        std::vector<int> chosen;
        if (FullFaultSweep()) {
            for (int n = 1; n <= writes; ++n) {
                chosen.push_back(n);
            }
        } else {
            chosen = shortForm(place, writes);
        }
        for (const auto &[error, name] : {std::pair{EIO, "EIO"}, std::pair{ENOSPC, "ENOSPC"}}) {
            for (int n : chosen) {
                const std::string fault = std::string(name) + " at write " + std::to_string(n) +
                                          " of " + std::to_string(writes) + " to the " + place;
                Appliance appliance(release.layout());
                RunResult r = Update(
                    appliance, {},
                    {.failWrite = place + ":" + std::to_string(n) + ":" + std::to_string(error)});
                EXPECT_EQ(Calls(appliance, {"write-failed "}).size(), 1u) << fault;
                const bool recordStep = FailedWriteIsTheRecordsStep(appliance);
                const std::string factoryStep = FactoryStepWrite(appliance);
                Outcome o = Observe(release, fault, appliance, r);
                if (factoryStep == "version") {
                    // Not the update's: the run goes on (Observe holds what it leaves).
                    EXPECT_EQ(o.status, 0) << fault;
                } else if (place == "boot" && error == ENOSPC && factoryStep.empty()) {
                    // No room for a second copy: the images go one at a time, or in place
                    // with the backup on the disk, and the run goes on.
                    EXPECT_TRUE(o.status != 0 || r.Logged("no room on /tmp/bootmnt")) << fault;
                } else if (place == "boot" && error == ENOSPC) {
                    // On the factory partition the loader and its list go in place, with the
                    // backup on the disk (only the loader's says so), and the run goes on.
                    EXPECT_EQ(o.status, 0) << fault;
                } else if (place == "system") {
                    // The recovery copy fails a run only on dual-head models; elsewhere the
                    // failure is logged and the update goes on.
                    EXPECT_EQ(o.status, 0) << fault;
                    EXPECT_TRUE(r.Logged("fail to back up image to /tmpRoot/.kelo/patch") ||
                                r.Logged("failed to update recover patch checksum"))
                        << fault;
                } else if (!factoryStep.empty()) {
                    // The factory partition's step tries again, from the backup on, and the
                    // run goes on.
                    EXPECT_EQ(o.status, 0) << fault;
                    EXPECT_TRUE(r.Logged("failed to update factory partition, retry 0")) << fault;
                } else if (o.status == 0 && recordStep) {
                    // The update record's step after the boot media is for the one who reads
                    // it: the record before stays whole, and the update goes on.
                    EXPECT_TRUE(r.Logged("fail to write the update record")) << fault;
                } else {
                    EXPECT_NE(o.status, 0) << fault << ": a failed write reported as success";
                }
                outcomes.push_back(o);
            }
        }
    }
    WriteOutcomes(
        std::string("Failed writes") + release.title + " (" + std::to_string(outcomes.size()) + ")",
        outcomes);
}

}  // namespace

// EIO and ENOSPC at the Nth write to the boot partition, to the volume and to the system
// partition (the recovery copy, written by a copy the program runs).
TEST(Faults, AFailedWriteOnTheBootPartitionOrTheVolumeLosesNothing) {
    SweepFailedWrites(kFourFiles, [](const std::string &, int writes) {
        return std::vector<int>{1, writes};
    });
}

// The release that writes both media: the test command fails the first write to the factory
// partition's boot loader and the last to it (the loader's version file), and the first to
// the factory partition's part of the backup (the four-file release's test has the rest).
TEST(Faults, AFailedWriteDuringAnUpdateOfBothMediaLosesNothing) {
    SweepFailedWrites(kBothMedia, [](const std::string &place, int writes) {
        const int factory = FirstFactoryWrite(kBothMedia, place);
        if (factory == 0) {
            return std::vector<int>{};
        }
        return place == "boot" ? std::vector<int>{factory, writes} : std::vector<int>{factory};
    });
}

namespace {

// A mount of a boot medium that fails (those of the boot partition, then, where the release
// writes the factory partition, those of both), at each such mount of a full update.
void SweepFailedMounts(const Release &release, const std::string &mounted,
                       const std::string &title) {
    std::vector<std::string> calls;
    {
        Appliance appliance(release.layout());
        ASSERT_EQ(Update(appliance, {}).ExitCode(), 0);
        calls = Calls(appliance, {mounted});
    }
    const int mounts = static_cast<int>(calls.size());
    ASSERT_GE(mounts, 3);
    std::vector<Outcome> outcomes;
    for (int n = 1; n <= mounts; ++n) {
        // With both media, the test command fails the factory partition's mounts only: the
        // boot partition's are the four-file release's test.
        if (&release == &kBothMedia && !FullFaultSweep() &&
            calls[static_cast<std::size_t>(n - 1)].rfind("mount /dev/keloboot1 ", 0) != 0) {
            continue;
        }
        const std::string fault =
            "mount " + std::to_string(n) + " of " + std::to_string(mounts) + " fails with EIO";
        Appliance appliance(release.layout());
        RunResult r = Update(appliance, {}, {.failMount = n});
        Outcome o = Observe(release, fault, appliance, r);
        if (calls[static_cast<std::size_t>(n - 1)].rfind("mount /dev/keloboot1 ", 0) == 0) {
            // The factory partition's step tries again, or leaves the loader to the next run
            // (Observe holds what it leaves): the run goes on.
            EXPECT_EQ(o.status, 0) << fault;
            EXPECT_TRUE(r.Logged("Failed to mount factory partition")) << fault;
        } else {
            EXPECT_NE(o.status, 0) << fault;
        }
        outcomes.push_back(o);
    }
    WriteOutcomes(title, outcomes);
}

}  // namespace

// A mount of the boot partition that fails, at each mount of a full update: the first ones
// before any image is written, the remount of the read-back, the rollback's own.
TEST(Faults, AMountOfTheBootPartitionThatFails) {
    SweepFailedMounts(kFourFiles, "mount /dev/keloboot2 ", "A boot partition mount that fails");
}

// Also the factory partition's mounts: to read the installed loader's version, to write the
// loader, to write its version.
TEST(Faults, AMountOfABootMediumThatFailsDuringAnUpdateOfBothMedia) {
    SweepFailedMounts(kBothMedia, "mount /dev/keloboot", "A boot medium's mount that fails");
}

namespace {

// The disks, the other holders of the locks, the caller and the environment: each row's run
// must end as the row says, and the promise of the failed-write sweep holds for all.
void SweepTheDisksTheLocksTheCallerAndTheEnvironment(const Release &release) {
    struct Case {
        std::string name;
        std::function<void(ApplianceSpec &)> layout;  // changes to the appliance, or none
        Recording recording;
        int status;               // the run's exit status
        std::string after;        // a shell command run after the run, before the next
        std::string expectAfter;  // its output
        bool rerun = true;        // the next runs without the fault finish the update
    };
    const std::string evilTools =
        "mkdir -p /tmp/evil && for t in cksum xz cp grep mount umount sync sh mv rm sed; do "
        "printf '#!/bin/sh\\ntouch /tmp/evil-ran\\nexit 1\\n' > /tmp/evil/$t; "
        "chmod 755 /tmp/evil/$t; done";
    const std::vector<Case> cases = {
        {"the volume is read-only",
         [](ApplianceSpec &layout) { layout.volumes[0].readOnly = true; },
         {},
         15,
         "ls -A /volume1 | tr '\\n' ' '",
         "lost+found upd@te ",
         false},
        {"another holder keeps the boot-media lock for 1 s, then gives it back",
         nullptr,
         {.before = std::string(BOOT_PROBE_BIN) + " seq hold:1 > /tmp/holder & sleep 0.3"},
         0,
         "sed 's/ [0-9]* / /' /tmp/holder",
         "acquired 0\nreleased 0\n"},
        {"a reader holds the progress file's lock for 1 s",
         nullptr,
         {.before = "touch /tmp/update.progress && " + std::string(SIMHOLD_BIN) +
                    " flock /tmp/update.progress -- sleep 1 & sleep 0.3"},
         0,
         "",
         ""},
        {"the caller ignores SIGCHLD", nullptr, {.before = "trap '' CHLD"}, 0, "", ""},
        {"the caller blocks every signal", nullptr, {.via = "env --block-signal"}, 0, "", ""},
        {"the caller closed standard input, output and error",
         nullptr,
         {.before = "exec 0<&- 1>&- 2>&-"},
         0,
         "",
         ""},
        {"PATH names only tools that must not run",
         nullptr,
         {.before = evilTools, .via = "env PATH=/tmp/evil:/nonexistent"},
         0,
         "ls /tmp/evil-ran 2>/dev/null; true",
         ""},
        {"umask 077",
         nullptr,
         {.before = "umask 077"},
         0,
         "stat -c '%a %n' /tmp/update.progress",
         "644 /tmp/update.progress\n"},
        {"a Turkish locale (dotless i)",
         nullptr,
         {.before = "mkdir -p /tmp/locale && "
                    "localedef -i tr_TR -f UTF-8 /tmp/locale/tr_TR.UTF-8 >/dev/null 2>&1; "
                    "export LOCPATH=/tmp/locale LC_ALL=tr_TR.UTF-8 LANG=tr_TR.UTF-8"},
         0,
         "ls /tmp/locale",
         "tr_TR.UTF-8\n"},
    };
    std::vector<Outcome> outcomes;
    // With both media, the test command runs the rows of the disks and the locks; the caller's
    // and the environment's rows are the four-file release's test.
    const std::size_t rows = &release == &kBothMedia && !FullFaultSweep() ? 2 : cases.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = release.layout();
        if (c.layout) {
            c.layout(layout);
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, {}, c.recording);
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        Outcome o;
        if (!c.after.empty() || !c.expectAfter.empty()) {
            RunResult after = appliance.Run({"/bin/sh", "-c", c.after});
            EXPECT_EQ(after.out, c.expectAfter) << after.err;
        }
        if (c.rerun) {
            o = Observe(release, c.name, appliance, r);
        } else {
            o = Left(release, c.name, appliance, r);
            o.reruns = "(fault stays)";
            if (release.listed) {
                EXPECT_EQ(Holds(appliance), "old");
            }
            EXPECT_EQ(o.held.boot, "old");
            EXPECT_EQ(o.held.factory, "old");
            EXPECT_EQ(o.record, "P:-" + std::to_string(c.status));
        }
        outcomes.push_back(o);
    }
    WriteOutcomes(
        std::string("The disks, the locks, the caller and the environment") + release.title,
        outcomes);
}

}  // namespace

TEST(Faults, TheDisksTheLocksTheCallerAndTheEnvironment) {
    SweepTheDisksTheLocksTheCallerAndTheEnvironment(kFourFiles);
}

TEST(Faults, TheDisksTheLocksTheCallerAndTheEnvironmentDuringAnUpdateOfBothMedia) {
    SweepTheDisksTheLocksTheCallerAndTheEnvironment(kBothMedia);
}
