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

inline bool KeepsTheInvariant(const std::string &holds) {
    return holds.rfind("old", 0) == 0 || holds.rfind("new", 0) == 0 ||
           holds.find("+backup") != std::string::npos;
}

// The boot partition's file system, checked without changes.
inline std::string FsckBootPartition(const Appliance &appliance) {
    std::string image = appliance.WorkDir() + "/images/keloboot2.img";
    std::string command = "e2fsck -n -f '" + image + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean" : "errors";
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
