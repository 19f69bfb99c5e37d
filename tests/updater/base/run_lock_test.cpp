// One update at a time: a second run while one is running refuses at once and touches
// nothing; the lock's file is never reached through what somebody planted at its name. The
// real binary in a simulated appliance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::Update;
using updater_test::UpdateAppliance;

constexpr char kUpdater[] = "/volume1/upd@te/updater";
constexpr int kBusy = 21;

struct SecondRun {
    const char *name;
    std::vector<std::string> args;
    bool refused;  // false: a mode that only reads runs beside the update
};

// The command the first run's pause runs once: the second runs one after another, each with
// its status, and whether the progress file, the message file and the volume are as the
// first run left them.
std::string SecondRunsScript(const std::vector<SecondRun> &runs) {
    std::string script =
        "[ -e /tmp/second.done ] && exit 0\n"
        "touch /tmp/second.done\n"
        "echo $PPID > /tmp/first.pid\n"
        "volume() { find /volume1 -printf '%p %y %s %T@ %C@\\n' | sort; }\n"
        "cp /tmp/update.progress /tmp/progress.before\n"
        "volume > /tmp/volume.before\n"
        "cat /proc/mounts > /tmp/mounts.before\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string n = std::to_string(i);
        script += "timeout -s KILL 60 " + std::string(kUpdater);
        for (const auto &arg : runs[i].args) {
            script += " '" + arg + "'";
        }
        script += " > /tmp/second." + n + ".out 2>&1; echo $? > /tmp/second." + n + ".rc\n";
        script +=
            "{ cmp -s /tmp/progress.before /tmp/update.progress && echo progress same;\n"
            "  [ -e /tmp/update.message ] || echo message absent;\n"
            "  volume | cmp -s /tmp/volume.before - && echo volume same;\n"
            "  cat /proc/mounts | cmp -s /tmp/mounts.before - && echo mounts same;\n"
            "} > /tmp/second." +
            n + ".left\n";
    }
    return script;
}

std::size_t CountLogged(const RunResult &r, const std::string &text) {
    const std::vector<std::string> messages = r.Messages();
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(),
        [&](const std::string &message) { return message.find(text) != std::string::npos; }));
}

// The first run is held at the pause before its read-back of the boot images (boot
// partition written, progress P:60); every mode that writes is refused with 21 and the line
// naming the first run, and leaves the progress file, the message file, the volume and the
// mounts as they were. The modes that only read run.
TEST(RunLock, ASecondRunRefusesAtOnceAndTouchesNothing) {
    struct Case {
        const char *name;
        bool networkInstall;
        std::vector<SecondRun> runs;
    };
    const Case cases[] = {
        {"an installed system",
         false,
         {
             {"the update", {}, true},
             {"a small update", {"-r", "/volume1"}, true},
             {"a group update", {"-g"}, true},
             {"the factory partition", {"-f", "/volume1/upd@te"}, true},
             {"the BIOS", {"-b", "/volume1/upd@te"}, true},
             {"the pre-hooks", {"-k", "pre"}, true},
             {"the post-hooks", {"-k", "post"}, true},
             {"a bad option, whose record would be the running update's", {"-z"}, true},
             {"the prechecks", {"-p"}, false},
             {"the recovery check", {"-a", "/"}, false},
             {"the usage", {"-h"}, false},
         }},
        {"a network install",
         true,
         {
             {"the disk check", {"-d", "/volume1/upd@te"}, true},
             {"the prechecks, which run the update here", {"-p"}, true},
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        layout.initrd = !c.networkInstall;
        // Laid as a file: longer than a command the recorder takes.
        layout.files.push_back(
            {.path = "/etc/second-runs.sh", .content = SecondRunsScript(c.runs)});
        Appliance appliance(layout);
        RunResult r = Update(appliance, {}, {.atSleep = "exec /bin/sh /etc/second-runs.sh"});
        // The first run is not disturbed by the refusals.
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(updater_test::Record(appliance), "R:0");
        ASSERT_TRUE(appliance.Exists("/tmp/second.done")) << "the first run made no pause";
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/progress.before"), "P:60:      ");
        std::string firstPid = appliance.ReadFileOrEmpty("/tmp/first.pid");
        firstPid.erase(firstPid.find_last_not_of('\n') + 1);
        const std::string busy = "another update is running (pid " + firstPid + ")";
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            const SecondRun &run = c.runs[i];
            SCOPED_TRACE(run.name);
            const std::string n = std::to_string(i);
            const std::string rc = appliance.ReadFileOrEmpty("/tmp/second." + n + ".rc");
            if (run.refused) {
                ++refused;
                EXPECT_EQ(rc, std::to_string(kBusy) + "\n")
                    << appliance.ReadFileOrEmpty("/tmp/second." + n + ".out");
            } else {
                EXPECT_NE(rc, std::to_string(kBusy) + "\n");
                EXPECT_NE(rc, "137\n") << "did not end by itself";
            }
            EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/second." + n + ".left"),
                      "progress same\nmessage absent\nvolume same\nmounts same\n");
        }
        // One line per refusal, naming the run that holds the lock, in the system log and in
        // the update log.
        EXPECT_EQ(CountLogged(r, busy), refused) << ::testing::PrintToString(r.Messages());
        const std::string log = appliance.ReadFileOrEmpty(updater_test::kUpdateLog);
        std::size_t inLog = 0;
        for (std::size_t at = log.find(busy); at != std::string::npos;
             at = log.find(busy, at + 1)) {
            ++inLog;
        }
        EXPECT_EQ(inLog, refused);
        EXPECT_NE(appliance.ReadFileOrEmpty("/tmp/second.0.rc"), "") << "no second run";
    }
}

// Whatever stands at the lock's name is removed unless it is root's own regular file with
// one name, and the lock taken on a file made afresh: nothing is written through a link, a
// second name or another user's file, and a FIFO or an empty directory does not stop the run.
TEST(RunLock, APlantedLockNameIsReplacedNotWrittenThrough) {
    struct Case {
        const char *name;
        std::string plant;
    };
    const Case cases[] = {
        {"a link to a root file", "ln -s /run/root-owned /run/updater.lock"},
        {"a link to a name that does not exist", "ln -s /run/made-through-link /run/updater.lock"},
        {"a second name of a root file", "ln /run/root-owned /run/updater.lock"},
        {"another user's file", "echo theirs > /run/updater.lock; chown 1000 /run/updater.lock"},
        {"a FIFO", "mkfifo /run/updater.lock"},
        {"an empty directory", "mkdir /run/updater.lock"},
        {"root's own file of an earlier run", "echo 1 > /run/updater.lock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(ApplianceSpec::Standard());
        // A run that takes the lock and then fails at once: the factory mode in a directory
        // that does not exist.
        RunResult r = appliance.Run({"/bin/sh", "-c",
                                     "printf \"root's own bytes\" > /run/root-owned && " + c.plant +
                                         " && " + UPDATER_BIN +
                                         " -f /nonexistent; echo $? > /tmp/rc; "
                                         "stat -c '%F %u %h' /run/updater.lock > /tmp/lock.kind"});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/rc"), "3\n") << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty("/run/root-owned"), "root's own bytes");
        EXPECT_FALSE(appliance.Exists("/run/made-through-link"));
        const std::string kind = appliance.ReadFileOrEmpty("/tmp/lock.kind");
        EXPECT_EQ(kind, "regular file 0 1\n");
        // The holder's id, for another run's refusal; read only from a file (a FIFO left
        // there would hold the reading test up).
        if (kind == "regular file 0 1\n") {
            std::string pid = appliance.ReadFileOrEmpty("/run/updater.lock");
            EXPECT_TRUE(!pid.empty() && pid.back() == '\n' &&
                        pid.find_first_not_of("0123456789\n") == std::string::npos)
                << pid;
        }
        EXPECT_FALSE(r.Logged("another update is running"));
    }
}

}  // namespace

// A run that died can leave its lock to a leftover of its own for a moment (a helper that
// copied its descriptors): a lock whose recorded holder is dead is waited for and taken once
// free; one whose holder lives is refused at once, as ever.
TEST(RunLock, ALockLeftToTheLeftoverOfADeadHolderIsWaitedFor) {
    struct Case {
        const char *name;
        const char *holder;  // the pid the lock file names
        int status;
        const char *logged;
    };
    const Case cases[] = {
        {"its holder died", "999999", 0,
         "the update lock was still held after its holder (pid 999999) died: taken"},
        {"its holder lives", "1", kBusy, "another update is running (pid 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(UpdateAppliance());
        const std::string hold = std::string("printf '") + c.holder + "\\n' > /run/updater.lock; " +
                                 SIMHOLD_BIN +
                                 " flock /run/updater.lock -- /bin/sleep 0.3 & sleep 0.1";
        RunResult r = Update(appliance, {}, {.before = hold});
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_TRUE(r.Logged(c.logged)) << ::testing::PrintToString(r.Messages());
    }
}
