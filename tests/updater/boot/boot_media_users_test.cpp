// The kernel's count of boot-media users after a killed update. The count cannot be read back,
// so the holder's record says whose raise it holds; a kill of the updater at any moment around
// a raise or a lower of the count, and around a dead holder's raise being taken back, must
// leave a state the next holder reads right: once the next run is done the count is 0 and no
// record is left, and no write takes the count below 0 on the way. The real updater runs in
// the simulated appliance, every run of a case in one appliance session, so a child that goes
// on after a killed run is never cut short by the end of the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "interruption_fixture.h"

namespace {

using namespace updater_test;

constexpr char kHolderRecord[] = "/run/kelo_boot_media.holder";

// Runs the update once for each point in one session, each run killed at its point ("" for
// none) and recorded to "/tmp/calls.N" (N from 1); prints each run's exit status as the shell
// gives it, one a line.
RunResult Session(Appliance &appliance, const std::vector<std::string> &points) {
    std::string script =
        "n=0; for point in \"$@\"; do n=$((n + 1)); "
        "LD_PRELOAD=" +
        std::string(CALL_RECORDER_LIB) +
        " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\""
        " CALL_RECORDER_FILE=/tmp/calls.$n CALL_RECORDER_KILL_AT=\"$point\" " +
        kUpdaterInRelease + "; echo $?; done";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), points.begin(), points.end());
    return appliance.Run(argv);
}

std::vector<std::string> Lines(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lowest the count went over the writes, from 0.
long Lowest(const std::string &writes) {
    long count = 0, lowest = 0;
    for (char c : writes) {
        count += c == '1' ? 1 : c == '0' ? -1 : 0;
        lowest = std::min(lowest, count);
    }
    return lowest;
}

// The moments around the first time an update holds the boot media: the child that raises the
// count started, the raise, the partition mounted and unmounted, the child that lowers the
// count started, the lower. A raise or a lower is the flag write of the child that makes it.
struct Cycle {
    std::string raiser, raise, mount, umount, lowerer, lower;
};

// From the point at on, the first of kind (and of detail, when given); the end when none is.
std::size_t Find(const std::vector<Point> &points, std::size_t at, const std::string &kind,
                 const std::string &detail = "") {
    for (std::size_t i = at; i < points.size(); ++i) {
        if (points[i].kind == kind && (detail.empty() || points[i].detail == detail)) {
            return i;
        }
    }
    ADD_FAILURE() << "no point " << kind << " " << detail << " from " << at;
    return points.size();
}

std::string NameAt(const std::vector<Point> &points, std::size_t i) {
    return i < points.size() ? points[i].Name() : "";
}

// The spawn next to the flag write at i: the child that writes it. The child records its
// write itself and may do so before the program has recorded the child's start.
std::string WriterOf(const std::vector<Point> &points, std::size_t i) {
    if (i > 0 && i < points.size() && points[i - 1].kind == "spawn") {
        return points[i - 1].Name();
    }
    return i + 1 < points.size() && points[i + 1].kind == "spawn" ? points[i + 1].Name()
                                                                  : "no child";
}

Cycle FirstCycle(const std::vector<Point> &points) {
    Cycle c;
    std::size_t raise = Find(points, 0, "flag", "1");
    std::size_t mount = Find(points, raise, "mount");
    std::size_t umount = Find(points, mount, "umount");
    std::size_t lower = Find(points, umount, "flag", "0");
    c.raiser = WriterOf(points, raise);
    c.raise = NameAt(points, raise);
    c.mount = NameAt(points, mount);
    c.umount = NameAt(points, umount);
    c.lowerer = WriterOf(points, lower);
    c.lower = NameAt(points, lower);
    return c;
}

std::vector<Point> UpdatePoints(const std::string &killedFirst) {
    Appliance appliance(UpdateAppliance());
    if (!killedFirst.empty()) {
        EXPECT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = killedFirst})));
    }
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    return Points(appliance);
}

long TakenBack(const RunResult &r) {
    auto messages = r.Messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string &message) {
        return message.find("died holding it") != std::string::npos;
    });
}

struct Case {
    std::string name;
    std::vector<std::string> kills;  // one killed run each, then a run to the end
};

void RunCases(const std::string &title, const std::vector<Case> &cases) {
    std::ostringstream table;
    table << "## " << title << "\n\n| case | kill points | install-flag writes | lowest count | "
          << "count after | record after | raises taken back |\n|---|---|---|---|---|---|---|\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(UpdateAppliance());
        std::vector<std::string> points = c.kills;
        points.push_back("");
        RunResult r = Session(appliance, points);
        std::vector<std::string> statuses(c.kills.size(), "137");
        statuses.push_back("0");
        EXPECT_EQ(Lines(r.out), statuses) << r.err << ::testing::PrintToString(r.Messages());
        for (std::size_t i = 0; i < c.kills.size(); ++i) {
            std::string calls = appliance.ReadFileOrEmpty("/tmp/calls." + std::to_string(i + 1));
            EXPECT_NE(calls.find("killed " + c.kills[i].substr(0, c.kills[i].find(':'))),
                      std::string::npos)
                << c.kills[i];
            // A child that goes on after the run it killed finds the lock still taken (the
            // next holder cannot come between the count and the record) and holds nothing of
            // the run's open but the flag it writes.
            if (c.kills[i].rfind("flag:", 0) == 0) {
                EXPECT_NE(calls.find("orphan boot-sem 0\norphan descriptors 1\n"),
                          std::string::npos)
                    << c.kills[i] << "\n"
                    << calls;
            }
        }
        EXPECT_EQ(Lowest(r.installFlagWrites), 0) << r.installFlagWrites;
        EXPECT_FALSE(appliance.Exists(kHolderRecord));
        ExpectBootMediaReleased(r, appliance);
        std::string kills;
        for (const auto &k : c.kills) {
            kills += (kills.empty() ? "" : " then ") + k;
        }
        table << "| " << c.name << " | " << kills << " | " << r.installFlagWrites << " | "
              << Lowest(r.installFlagWrites) << " | " << appliance.InstallFlagCount() << " | "
              << (appliance.Exists(kHolderRecord) ? "left" : "gone") << " | " << TakenBack(r)
              << " |\n";
    }
    WriteTable(table.str());
}

}  // namespace

TEST(BootMediaUsers, AKillAroundARaiseOrALowerLeavesTheCountRightForTheNextHolder) {
    const Cycle first = FirstCycle(UpdatePoints(""));
    RunCases("The updater killed around the first raise and lower of the count",
             {
                 {"the raising child started", {first.raiser}},
                 {"raised, not yet recorded", {first.raise}},
                 {"the partition mounted", {first.mount}},
                 {"the partition unmounted, the lock held", {first.umount}},
                 {"the lowering child started", {first.lowerer}},
                 {"lowered, the record not yet removed", {first.lower}},
             });
}

// The next holder takes a dead holder's raise back in the same child as it raises for itself.
TEST(BootMediaUsers, AKillWhileADeadHoldersRaiseIsTakenBackLeavesTheCountRight) {
    const Cycle first = FirstCycle(UpdatePoints(""));
    const std::vector<Point> next = UpdatePoints(first.mount);
    const std::size_t takeBack = Find(next, 0, "flag", "0");
    const std::size_t raise = Find(next, takeBack, "flag", "1");
    RunCases(
        "The updater killed holding the boot partition, then the next run killed while it "
        "takes that raise back",
        {
            {"the child started", {first.mount, WriterOf(next, takeBack)}},
            {"taken back, the record not yet removed", {first.mount, NameAt(next, takeBack)}},
            {"taken back and raised, not yet recorded", {first.mount, NameAt(next, raise)}},
        });
}
