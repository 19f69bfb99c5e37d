// A full update killed at any point: each boot medium holds its old or its new set, every file
// of it, or the backup directory holds the medium's whole old set; and the next runs finish the
// update without help, both media new, no backup and no record left. The kill points are the
// program's own calls that change what a later run finds (see tools/callrec/call_recorder.h):
// each child started, each write to a boot medium or the volume, each rename, removal, sync,
// mount, unmount, pause and progress record. Each sweep runs for the fixture's four files of
// the boot partition and for a release that writes both media (the boot loader on the factory
// partition, the vendor file on the boot partition).
//
// The test command runs a spread of the points; UPDATER_KILL_SWEEP=full runs every one, and
// UPDATER_KILL_TABLE=PATH writes the table of what each point left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

struct Outcome {
    std::string point;
    MediaHeld held;  // what each medium held after the last kill
    std::string fsck;
    std::string reruns;
    std::string end;
};

// The run killed at point, then the runs that follow it. Each medium holds its old or its new
// set after every kill, or the backup its whole old set; the next runs finish the update.
Outcome KillAndRecover(const Release &release, const std::vector<std::string> &killAt) {
    const MediaReference &reference = ReferenceOf(release);
    Appliance appliance(release.layout());
    Outcome o;
    for (const auto &point : killAt) {
        o.point += (o.point.empty() ? "" : " then ") + point;
        RunResult r = Update(appliance, {}, Recording{.killAt = point});
        EXPECT_TRUE(KilledBySignal(r)) << point << " status " << r.waitStatus << r.err;
        EXPECT_EQ(Calls(appliance, {"killed "}).size(), 1u) << point;
        if (release.listed) {
            const std::string holds = Holds(appliance);
            EXPECT_TRUE(KeepsTheInvariant(holds)) << o.point << ": " << holds;
        }
        o.held = HeldBy(appliance, reference.before, reference.after);
        o.fsck = FsckBootMedia(appliance);
        EXPECT_TRUE(o.held.Kept()) << o.point << ": " << o.held.boot << ", " << o.held.factory;
        EXPECT_EQ(o.fsck, "clean") << o.point;
    }
    o.reruns = RunToTheEnd(appliance);
    o.end = Finished(release, appliance) && updater_test::Record(appliance) == "R:0"
                ? "finished"
                : "not finished";
    EXPECT_EQ(o.end, "finished") << o.point << " reruns " << o.reruns;
    return o;
}

// Every point in a full sweep; otherwise at most count of them, spread evenly over the run,
// the first and the last among them.
std::vector<Point> Chosen(const std::vector<Point> &points, std::size_t count) {
    if (FullSweep() || points.size() <= count) {
        return points;
    }
    std::vector<Point> chosen;
    for (std::size_t i = 0; i < count; ++i) {
        chosen.push_back(points[i * (points.size() - 1) / (count - 1)]);
    }
    return chosen;
}

// The points from the progress record that starts with from to the first after it that
// starts with to: a phase of the run.
std::vector<Point> Between(const std::vector<Point> &points, const std::string &from,
                           const std::string &to) {
    std::vector<Point> phase;
    for (const Point &p : points) {
        const bool record = p.kind == "progress";
        if (phase.empty() && !(record && p.detail.rfind(from, 0) == 0)) {
            continue;
        }
        phase.push_back(p);
        if (phase.size() > 1 && record && p.detail.rfind(to, 0) == 0) {
            break;
        }
    }
    return phase;
}

void WriteTable(const std::string &title, const std::vector<Outcome> &outcomes) {
    std::ostringstream table;
    table << "## " << title << "\n\n| kill point | boot partition after the kill | factory "
          << "partition | fsck | exit statuses of the next runs | end |\n"
          << "|---|---|---|---|---|---|\n";
    for (const auto &o : outcomes) {
        table << "| " << o.point << " | " << o.held.boot << " | " << o.held.factory << " | "
              << o.fsck << " | " << o.reruns << " | " << o.end << " |\n";
    }
    updater_test::WriteTable(table.str());
}

// Kills at the points of a full update of the release: every one in a full sweep, else those
// of the short form.
void SweepKillPoints(const Release &release, const std::vector<Point> &shortForm) {
    const std::vector<Point> &points = ReferenceOf(release).points;
    std::set<std::string> kinds;
    for (const auto &p : points) {
        kinds.insert(p.kind);
    }
    // Every kind the update goes through is among the points, so the sweep reaches them.
    for (const char *kind :
         {"spawn", "write", "rename", "fsync", "mount", "umount", "sleep", "progress"}) {
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
    }
    std::vector<Outcome> outcomes;
    for (const auto &p : FullSweep() ? points : shortForm) {
        outcomes.push_back(KillAndRecover(release, {p.Name()}));
    }
    WriteTable(std::string("Kill points of a full update") + release.title + " (" +
                   std::to_string(outcomes.size()) + " of " + std::to_string(points.size()) + ")",
               outcomes);
}

// The last point of kind whose detail is detail.
std::string LastPoint(const std::vector<Point> &points, const std::string &kind,
                      const std::string &detail) {
    std::string name;
    for (const auto &p : points) {
        if (p.kind == kind && p.detail == detail) {
            name = p.Name();
        }
    }
    return name;
}

// Two interruptions in a row: the first at the point named, the second at every point (a
// spread of count in the test command) of the run that follows it.
void SweepSecondKills(const Release &release, const std::string &first, std::size_t count,
                      const std::string &title) {
    ASSERT_FALSE(first.empty());
    // The second run's own points, after the first was killed.
    Appliance appliance(release.layout());
    RunResult killed = Update(appliance, {}, Recording{.killAt = first});
    ASSERT_TRUE(KilledBySignal(killed));
    RunResult second = Update(appliance, {});
    EXPECT_EQ(second.ExitCode(), 0) << second.err;
    std::vector<Outcome> outcomes;
    for (const auto &p : Chosen(Points(appliance), count)) {
        outcomes.push_back(KillAndRecover(release, {first, p.Name()}));
    }
    WriteTable(title, outcomes);
}

}  // namespace

TEST(Interruption, AKillAtAnyPointKeepsABootableSetAndTheNextRunFinishes) {
    SweepKillPoints(kFourFiles, Chosen(ReferenceOf(kFourFiles).points, 16));
}

// The release that writes both media: the test command kills it at a spread of the points of
// the factory partition's phase, from its backup to the last record of the boot media; in the
// virtual appliance (vfat for real) at fewer, each run being a boot.
class InterruptionOn : public OnBothMachines {};
INSTANTIATE_ON_BOTH_MACHINES(InterruptionOn);

TEST_P(InterruptionOn, AKillAtAnyPointOfAnUpdateOfBothMediaKeepsEachAndTheNextRunFinishes) {
    const Release &release = BothMediaOn(GetParam());
    const MediaReference &reference = ReferenceOf(release);
    // The release writes every medium: else the sweep would prove nothing of the factory
    // partition.
    EXPECT_NE(reference.after.factory, reference.before.factory);
    EXPECT_EQ(reference.after.boot.count("vendor") != 0 ? reference.after.boot.at("vendor") : "",
              kVenderContent);
    ASSERT_FALSE(
        LastPoint(reference.points, "rename", "/tmp/bootmnt/EFI/boot/KeloBootLoader.efi").empty());
    const std::size_t count = GetParam() == Machine::Virtual ? 3 : 4;
    SweepKillPoints(release, Chosen(Between(reference.points, "P:80", "P:100"), count));
}

// Two interruptions in a row: the first in the middle of the install, the second at every
// point of the run that follows it.
TEST(Interruption, ASecondKillAfterAKilledInstallKeepsTheOldSet) {
    std::string midInstall;
    for (const auto &p : ReferenceOf(kFourFiles).points) {
        if (p.kind == "rename" && p.detail.find("/tmp/bootmnt/zImage") != std::string::npos) {
            midInstall = p.Name();
        }
    }
    SweepSecondKills(kFourFiles, midInstall, 5,
                     "A kill in the middle of the install, then a kill of the next run");
}

// The first kill right after the new boot loader took the old one's name, so that the next run
// settles the factory partition first; the second at every point of that run.
TEST(Interruption, ASecondKillAfterAKilledLoaderInstallKeepsBothMedia) {
    SweepSecondKills(kBothMedia,
                     LastPoint(ReferenceOf(kBothMedia).points, "rename",
                               "/tmp/bootmnt/EFI/boot/KeloBootLoader.efi"),
                     3,
                     "A kill in the middle of the boot loader's install, then a kill of the next "
                     "run");
}

// The first run is killed right after its new kernel image took the old one's name: the
// partition holds a mixed set, the backup the whole old one. The next run must treat that
// backup as the only good copy: restore it first, and never back up the mixed set over it.
TEST(Interruption, ABackupLeftByAKilledInstallIsRestoredFirst) {
    struct Case {
        const char *name;
        std::function<void(Appliance &)> between;  // after the kill, before the next run
        int code;
        std::string partition;  // old, new or mixed afterwards
        bool backupKept;
        const char *logged;
    };
    const Case cases[] = {
        {"the next run finishes", [](Appliance &) {}, 0, "new", false,
         "the boot partition holds neither set of the unfinished update of "
         "/volume1/kelob@ckup.record (step boot): the backup goes back first"},
        {"the next run fails its verifications and rolls back to the old set",
         [](Appliance &appliance) {
             appliance.WriteDeviceFile("/volume1",
                                       {.path = "upd@te/zImage", .content = "a different kernel"});
         },
         21, "old", false, "failed to verify images, retry 4"},
        {"a backup that does not restore a verifying set stops the next run",
         [](Appliance &appliance) {
             appliance.WriteDeviceFile("/volume1",
                                       {.path = "kelob@ckup/rd.gz", .content = "bit rot"});
         },
         21, "mixed", true,
         "the unfinished update of /volume1/kelob@ckup.record cannot be settled: the boot "
         "partition, the backup in /volume1/kelob@ckup and the record are kept"},
    };
    std::string midInstall;
    for (const auto &p : ReferenceOf(kFourFiles).points) {
        if (p.kind == "rename" && p.detail == "/tmp/bootmnt/zImage") {
            midInstall = p.Name();
        }
    }
    ASSERT_FALSE(midInstall.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(UpdateAppliance());
        RunResult first = Update(appliance, {}, Recording{.killAt = midInstall});
        ASSERT_TRUE(KilledBySignal(first));
        ASSERT_EQ(Holds(appliance), "mixed+backup");
        c.between(appliance);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), c.code) << r.err;
        EXPECT_TRUE(r.Logged(c.logged));
        EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), c.partition);
        EXPECT_EQ(appliance.Exists("/volume1/kelob@ckup"), c.backupKept);
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

// The order that makes a kill or a power cut harmless: the backup of every file and its
// directory are on the disk before the partition's first write; the new images are written
// and synced under temporary names, then take their names with the list last, and the
// partition's directory is synced after the last rename.
TEST(Interruption, TheBackupIsDurableFirstAndTheImagesAreRenamedIn) {
    Appliance appliance(UpdateAppliance());
    RunResult r = Update(appliance, {});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> calls =
        Calls(appliance, {"fsync ", "rename ", "point write /tmp/bootmnt"});
    auto at = [&](const std::string &line) {
        auto it = std::find(calls.begin(), calls.end(), line);
        EXPECT_NE(it, calls.end()) << line;
        return it - calls.begin();
    };
    auto firstOnPartition = std::find_if(calls.begin(), calls.end(),
                                         [](const std::string &l) {
                                             return l.rfind("point write /tmp/bootmnt", 0) == 0 ||
                                                    l.rfind("rename /tmp/bootmnt", 0) == 0;
                                         }) -
                            calls.begin();
    std::vector<long> renames;
    for (const auto &name : kListed) {
        const std::string backup = "/volume1/kelob@ckup/" + name;
        const std::string backupTemp = "/volume1/kelob@ckup/." + name + ".new";
        EXPECT_LT(at("fsync " + backupTemp), at("rename " + backupTemp + " " + backup)) << name;
        EXPECT_LT(at("rename " + backupTemp + " " + backup), firstOnPartition) << name;
        const std::string temp = "/tmp/bootmnt/." + name + ".new";
        const std::string target = "/tmp/bootmnt/" + name;
        EXPECT_LT(at("fsync " + temp), at("rename " + temp + " " + target)) << name;
        renames.push_back(at("rename " + temp + " " + target));
    }
    EXPECT_LT(at("fsync /volume1/kelob@ckup"), firstOnPartition);
    EXPECT_LT(at("fsync /volume1"), firstOnPartition);
    // Every new file is on the disk before the first name changes; the list's name last.
    for (const auto &name : kListed) {
        EXPECT_LT(at("fsync /tmp/bootmnt/." + name + ".new"), renames[0]) << name;
    }
    EXPECT_EQ(*std::max_element(renames.begin(), renames.end()), renames.back());
    auto dirSync = std::find(calls.begin() + renames.back(), calls.end(), "fsync /tmp/bootmnt");
    EXPECT_NE(dirSync, calls.end());
    // No temporary name is left behind.
    for (const auto &name : kListed) {
        EXPECT_FALSE(appliance.Exists("/dev/keloboot2/." + name + ".new")) << name;
    }
}

// A run killed with the boot partition mounted leaves the mount behind while the machine
// runs on: the next run takes it over and finishes, and no mount is left afterwards.
TEST(Interruption, ARunKilledWithThePartitionMountedLeavesNoObstacle) {
    // The first mount of the partition for the images, and the last one, for the read-back.
    for (const char *point : {"mount:4", "mount:5"}) {
        SCOPED_TRACE(point);
        Appliance appliance(UpdateAppliance());
        RunResult r = Update(appliance, {}, Recording{.killAt = point, .again = true});
        EXPECT_NE(r.err.find("first run 137"), std::string::npos) << r.err;
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_TRUE(r.Logged("take over the mount left at /tmp/bootmnt."));
        EXPECT_EQ(Read(appliance, "/dev/keloboot2"), ReferenceSets().after);
        EXPECT_EQ(appliance.InstallFlagCount(), 0);
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

namespace {

// Kills at random times of a full update of the release, each followed by the runs that
// finish it: shortForm of them unless UPDATER_RANDOM_KILLS says how many.
void SweepRandomKills(const Release &release, int shortForm) {
    const char *count = getenv("UPDATER_RANDOM_KILLS");
    const int kills = count != nullptr ? atoi(count) : shortForm;
    const char *seedText = getenv("UPDATER_RANDOM_SEED");
    const unsigned seed = seedText != nullptr
                              ? static_cast<unsigned>(strtoul(seedText, nullptr, 10))
                              : static_cast<unsigned>(time(nullptr));
    std::cout << "random kills: seed " << seed << "\n";
    std::mt19937 random(seed);
    const MediaReference &reference = ReferenceOf(release);
    // The length of a whole run: an appliance session with the update, less one that runs
    // nothing (the timer of a kill starts inside the session).
    long wholeMs = 0;
    {
        Appliance appliance(release.layout());
        auto ms = [](auto begin) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - begin)
                                         .count());
        };
        auto begin = std::chrono::steady_clock::now();
        RunResult r = Update(appliance, {});
        wholeMs = ms(begin);
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        begin = std::chrono::steady_clock::now();
        appliance.Run({"/bin/true"});
        wholeMs = std::max(wholeMs - ms(begin), 10L);
    }
    std::uniform_int_distribution<long> at(1, wholeMs * 11 / 10);
    std::vector<Outcome> outcomes;
    int killed = 0;
    for (int i = 0; i < kills; ++i) {
        const long ms = at(random);
        Appliance appliance(release.layout());
        RunResult r = Update(appliance, {}, Recording{.killAfterMs = static_cast<int>(ms)});
        Outcome o;
        o.point = std::to_string(ms) + " ms of " + std::to_string(wholeMs);
        const bool wasKilled = r.ExitCode() == 137;
        if (release.listed) {
            const std::string holds = wasKilled ? Holds(appliance) : "ran to its end";
            EXPECT_TRUE(!wasKilled || KeepsTheInvariant(holds)) << o.point << holds;
        }
        o.held = wasKilled ? HeldBy(appliance, reference.before, reference.after)
                           : MediaHeld{"ran to its end", "ran to its end"};
        killed += wasKilled ? 1 : 0;
        o.fsck = FsckBootMedia(appliance);
        EXPECT_TRUE(wasKilled || r.ExitCode() == 0) << o.point << r.err;
        EXPECT_TRUE(!wasKilled || o.held.Kept()) << o.point << o.held.boot << o.held.factory;
        EXPECT_EQ(o.fsck, "clean") << o.point;
        o.reruns = RunToTheEnd(appliance);
        o.end = Finished(release, appliance) ? "finished" : "not finished";
        EXPECT_EQ(o.end, "finished") << o.point << " reruns " << o.reruns;
        outcomes.push_back(o);
    }
    WriteTable(std::string("Kills at random times") + release.title + " (seed " +
                   std::to_string(seed) + ", " + std::to_string(killed) + " of " +
                   std::to_string(kills) + " killed)",
               outcomes);
}

}  // namespace

// Kills at random times of a full update, each followed by the runs that finish it. The
// test command runs a few; UPDATER_RANDOM_KILLS=N runs N, UPDATER_RANDOM_SEED repeats a
// sequence (the seed is printed).
TEST(Interruption, KillsAtRandomTimesKeepABootableSetAndTheNextRunFinishes) {
    SweepRandomKills(kFourFiles, 4);
}

TEST(Interruption, KillsAtRandomTimesOfAnUpdateOfBothMediaKeepEachAndTheNextRunFinishes) {
    SweepRandomKills(kBothMedia, 2);
}
