// What the interruption tests share: the boot partition's sets before and after an update,
// what an interrupted run left, and the runs that finish the update after it.
#ifndef TESTS_UPDATER_INTERRUPTION_FIXTURE_H
#define TESTS_UPDATER_INTERRUPTION_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "media_fixture.h"
#include "update_fixture.h"

namespace updater_test {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// The files of the boot partition's checksum list, by name.
using BootSet = std::map<std::string, std::optional<std::string>>;
inline const std::vector<std::string> kListed = {"zImage", "rd.gz", "grub_cksum.kelo",
                                                 "checksum.kelo"};

inline BootSet Read(const Appliance &appliance, const std::string &dir) {
    BootSet set;
    for (const auto &name : kListed) {
        set[name] = appliance.ReadFile(dir + "/" + name);
    }
    return set;
}

// A point as the recorder names it: "KIND:N".
struct Point {
    std::string kind;
    int n;
    std::string detail;
    std::string Name() const { return kind + ":" + std::to_string(n); }
};

inline std::vector<Point> Points(const Appliance &appliance) {
    std::vector<Point> points;
    std::map<std::string, int> counts;
    for (const auto &line : Calls(appliance, {"point "})) {
        std::istringstream in(line.substr(6));
        Point p;
        in >> p.kind;
        std::getline(in >> std::ws, p.detail);
        p.n = ++counts[p.kind];
        points.push_back(p);
    }
    return points;
}

// A run of a release from a fresh appliance: every file of both media before and after it,
// its points, and the checksum list it staged.
struct MediaReference {
    Media before;
    Media after;
    std::vector<Point> points;
    std::string staged;
};

inline MediaReference RecordReference(const ApplianceSpec &layout, int status = 0,
                                      const std::vector<std::string> &args = {}) {
    MediaReference reference;
    Appliance appliance(layout);
    appliance.Run({"/bin/true"});  // the media copied out as they are
    reference.before = Read(appliance);
    RunResult r = Update(appliance, args);
    EXPECT_EQ(r.ExitCode(), status) << r.err;
    reference.points = Points(appliance);
    reference.after = Read(appliance);
    reference.staged = appliance.ReadFileOrEmpty("/volume1/checksum.kelo");
    return reference;
}

inline bool KilledBySignal(const RunResult &r) {
    return !r.timedOut && WIFSIGNALED(r.waitStatus) && WTERMSIG(r.waitStatus) == SIGKILL;
}

// The state after one update from the standard appliance: the old set, the new set.
struct Sets {
    BootSet before;
    BootSet after;
    std::string staged;
};

inline const Sets &ReferenceSets() {
    static const Sets sets = [] {
        Sets s;
        ApplianceSpec layout = UpdateAppliance();
        for (const auto &name : kListed) {
            s.before[name] = std::nullopt;
        }
        for (const auto &file : layout.bootPartitions[1].files) {
            if (s.before.count(file.path) != 0) {
                s.before[file.path] = file.content;
            }
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        s.after = Read(appliance, "/dev/keloboot2");
        s.staged = appliance.ReadFileOrEmpty("/volume1/checksum.kelo");
        return s;
    }();
    return sets;
}

// A release the sweeps install: the fixture's four files of the boot partition, whose listed
// files are also held against ReferenceSets() as they always were; or one that writes both
// media (BothMediaAppliance with the vendor file).
struct Release {
    const char *title;  // what the sweep's tables add to their titles
    ApplianceSpec (*layout)();
    bool listed;
};

inline const Release kFourFiles = {"", UpdateAppliance, true};
inline const Release kBothMedia = {" of both media", [] { return BothMediaAppliance(true); },
                                   false};
// The same in the virtual appliance: the factory partition vfat on Debian's kernel.
inline const Release kBothMediaVirtual = {
    " of both media in the virtual appliance",
    [] { return On(Machine::Virtual, BothMediaAppliance(true)); }, false};

inline const Release &BothMediaOn(Machine machine) {
    return machine == Machine::Virtual ? kBothMediaVirtual : kBothMedia;
}

// The release's run from a fresh appliance, made once.
inline const MediaReference &ReferenceOf(const Release &release) {
    static std::map<const Release *, MediaReference> references;
    auto found = references.find(&release);
    if (found == references.end()) {
        found = references.emplace(&release, RecordReference(release.layout())).first;
    }
    return found->second;
}

// The runs after an interruption finished the release's update: both media hold its new set,
// the backup and the record are gone, and the staged list is the one an uninterrupted run
// leaves.
inline bool Finished(const Release &release, const Appliance &appliance) {
    const MediaReference &reference = ReferenceOf(release);
    const std::string staged = appliance.ReadFileOrEmpty("/volume1/checksum.kelo");
    const bool listed =
        !release.listed || (Read(appliance, "/dev/keloboot2") == ReferenceSets().after &&
                            staged == ReferenceSets().staged);
    return listed && Read(appliance) == reference.after && !appliance.Exists(kBackupDir) &&
           !appliance.Exists(kRecordFile) && staged == reference.staged;
}

// Which set a boot partition holds: "old", "new" or "mixed".
inline std::string SetName(const BootSet &boot) {
    const Sets &sets = ReferenceSets();
    return boot == sets.before ? "old" : boot == sets.after ? "new" : "mixed";
}

// What an interrupted run left: which set the partition holds, and "+backup" when the backup
// directory holds the whole old set.
inline std::string Holds(const BootSet &boot, const BootSet &backup) {
    return SetName(boot) + (backup == ReferenceSets().before ? "+backup" : "");
}

inline std::string Holds(const Appliance &appliance) {
    return Holds(Read(appliance, "/dev/keloboot2"), Read(appliance, "/volume1/kelob@ckup"));
}

// The boot partition's file system, checked without changes.
inline std::string FsckBootPartition(const Appliance &appliance) {
    return FsckPartition(appliance, "keloboot2");
}

// Both boot media's file systems: "clean", or what each came to.
inline std::string FsckBootMedia(const Appliance &appliance) {
    const std::string boot = FsckBootPartition(appliance);
    const std::string factory = FsckPartition(appliance, "keloboot1");
    return boot == factory ? boot : "boot " + boot + ", factory " + factory;
}

// Runs the update again until it succeeds (at most five times): the exit statuses in order.
inline std::string RunToTheEnd(Appliance &appliance, const std::vector<std::string> &args = {}) {
    std::string statuses;
    for (int run = 0; run < 5; ++run) {
        RunResult r = Update(appliance, args);
        statuses += (statuses.empty() ? "" : ",") + std::to_string(r.ExitCode());
        if (r.ExitCode() == 0) {
            break;
        }
    }
    return statuses;
}

inline bool FullSweep() {
    const char *sweep = getenv("UPDATER_KILL_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

// A table printed, and appended to UPDATER_KILL_TABLE when that names a file.
inline void WriteTable(const std::string &table) {
    std::cout << table;
    if (const char *path = getenv("UPDATER_KILL_TABLE")) {
        std::ofstream(path, std::ios::app) << table << "\n";
    }
}

}  // namespace updater_test

#endif
