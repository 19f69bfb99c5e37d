// Children of a killed run end with it, whichever way the run started them: the real binary
// in a simulated appliance is killed by the program it started, which then goes on as a
// runaway child would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::FindFile;
using updater_test::UpdateAppliance;
using updater_test::XzCompressed;

// Stands in for a program the updater starts. Its first call writes a little, records who
// started it and itself, kills the run (the topmost "updater" above it: the run itself, not
// the extraction's own child), and then keeps writing, longer than the test waits for it to
// end, as a runaway child would. Later calls
// hand over to the program it stands in for, so the next run finds the tool as it was.
std::string RunawayStandIn(const std::string &passThrough) {
    return "#!/bin/sh\n"
           "if [ -e /tmp/killed ]; then exec " +
           passThrough +
           " \"$@\"; fi\n"
           "touch /tmp/killed\n"
           "head -c 4096 /dev/zero\n"
           "p=$PPID; top=\n"
           "while [ \"$p\" -gt 1 ]; do\n"
           "    if [ \"$(cat /proc/$p/comm)\" = updater ]; then top=$p;\n"
           "    elif [ -n \"$top\" ]; then break; fi\n"
           "    p=$(cut -d' ' -f4 /proc/$p/stat)\n"
           "done\n"
           "echo $PPID > /tmp/starter.pid\n"
           "echo $$ > /tmp/standin.pid\n"
           "kill -KILL $top\n"
           "sleep 8\n"
           "head -c 4096 /dev/zero\n"
           "echo late > /tmp/late\n";
}

// Runs the update, which its stand-in kills, and waits (at most 5 seconds) until the
// processes that must end with it have ended; then, when asked, runs the next update at once.
std::string KillAndWaitScript(const std::string &mustEnd, bool nextRun) {
    std::string script =
        "/volume1/upd@te/updater -x; echo $? > /tmp/first.rc\n"
        "for i in $(seq 50); do\n"
        "    alive=\n"
        "    for pid in " +
        mustEnd +
        "; do [ -d /proc/$pid ] && alive=$pid; done\n"
        "    [ -z \"$alive\" ] && break\n"
        "    sleep 0.1\n"
        "done\n"
        "for who in starter standin; do\n"
        "    if [ -d /proc/$(cat /tmp/$who.pid) ]; then echo alive; else echo gone; fi "
        "> /tmp/$who.state\n"
        "done\n"
        "stat -c %s /volume1/KeloUpgrade.tar.part > /tmp/part.size 2>/dev/null || true\n";
    if (nextRun) {
        script += "/volume1/upd@te/updater -x; echo $? > /tmp/next.rc\n";
    }
    return script;
}

TEST(ChildGuard, TheChildrenOfAKilledRunEndWithIt) {
    const std::string data(300000, 'k');
    struct Case {
        const char *name;
        std::string standInPath;  // the program the run starts, replaced by the runaway
        std::string realPath;     // where the real one is kept for later calls
        bool bootMedia;
        bool standInEnds;  // false: a grandchild, started by a shell line
        bool nextRun;      // the next run right after, in the same appliance
    };
    const Case cases[] = {
        {"the extraction: its own child and xz", "/usr/bin/xz", "/usr/bin/xz.real", false, true,
         true},
        {"a program run and waited for: the maintenance tool", "upd@te/updater_manutil", "", false,
         true, true},
        {"a tool read through a pipe: sfdisk", "/usr/sbin/sfdisk", "/usr/sbin/sfdisk.real", false,
         true, true},
        // The shell of a command line ends; what the shell started is out of reach.
        {"a shell command line: the shell", "/usr/bin/sync", "/usr/bin/sync.real", true, false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        auto &volume = layout.volumes[0].files;
        if (!c.bootMedia) {
            volume.push_back({.path = "upd@te/noflashupdate", .content = ""});
        }
        volume.push_back({.path = "upd@te/hda1.tgz", .content = XzCompressed(data)});
        const bool inRelease = c.standInPath.rfind("upd@te/", 0) == 0;
        std::string passThrough = c.realPath.empty() ? "true" : c.realPath;
        if (!c.realPath.empty()) {
            if (auto *laid = FindFile(layout.files, c.standInPath)) {
                laid->path = c.realPath;
            } else {
                layout.files.push_back(
                    {.path = c.realPath, .hostSource = c.standInPath, .mode = 0755});
            }
        }
        auto &files = inRelease ? volume : layout.files;
        files.push_back(
            {.path = c.standInPath, .content = RunawayStandIn(passThrough), .mode = 0755});
        Appliance appliance(layout);
        const std::string mustEnd =
            c.standInEnds ? "$(cat /tmp/starter.pid /tmp/standin.pid)" : "$(cat /tmp/starter.pid)";
        RunResult r = appliance.Run({"/bin/sh", "-c", KillAndWaitScript(mustEnd, c.nextRun)});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        ASSERT_EQ(appliance.ReadFileOrEmpty("/tmp/first.rc"), "137\n") << "the run was not killed";
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/starter.state"), "gone\n");
        if (c.standInEnds) {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/standin.state"), "gone\n");
            EXPECT_FALSE(appliance.Exists("/tmp/late")) << "a child went on after the run died";
        }
        if (c.name == std::string(cases[0].name)) {
            // What the killed extraction wrote stays as it was when the run died.
            EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/part.size"), "4096\n");
        }
        if (c.nextRun) {
            // Not blocked by the killed run, and its own archive whole under the staged name.
            EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/next.rc"), "0\n") << r.err;
            EXPECT_TRUE(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar") == data)
                << "not the archive's data";
            EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar.part"));
        }
    }
}

// A program started detached is meant to outlive its starter: the tie of the children to the
// run does not reach it through the middle child, which exits at once.
TEST(ChildGuard, ADetachedProgramOutlivesTheMiddleChild) {
    Appliance appliance(ApplianceSpec::Standard());
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         std::string(UPDATER_PROBE_BIN) +
             " detached /bin/sh -c 'sleep 0.3; echo alive > /tmp/detached'\n"
             "for i in $(seq 50); do [ -e /tmp/detached ] && break; sleep 0.1; done"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/detached"), "alive\n");
}

}  // namespace
