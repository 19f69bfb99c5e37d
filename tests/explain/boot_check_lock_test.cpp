// keloexplain's read-only check of the boot partition against the updater, in the simulated
// appliance: the check holds the boot-media lock while it has the partition mounted, gives
// everything back when a stop signal comes, leaves a mount only when killed outright (which
// the next update takes over), and an update that wants the partition meanwhile waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <regex>
#include <string>

#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

constexpr char kHolderRecord[] = "/run/kelo_boot_media.holder";
constexpr char kPoint[] = "/tmp/point";

// A progress record to explain, so the check gets as far as the boot partition.
ApplianceSpec WithAFailedRun() {
    ApplianceSpec layout = UpdateAppliance();
    layout.files.push_back({.path = kProgress, .content = "A:-20:      "});
    return layout;
}

// Shell text: the check started in the background as $e, with the default action for every
// signal (a shell starts its background jobs with SIGINT ignored), paused once mounted.
const std::string kStartCheck = std::string("env --default-signal KELOEXPLAIN_PAUSE_MOUNTED=30 ") +
                                KELOEXPLAIN_BIN + " > /tmp/explained 2>&1 & e=$!; ";
// Then waits until it has the partition mounted (or has ended) and writes the mount point to
// /tmp/point.
const std::string kAwaitMounted =
    "n=0; until grep -q ' /run/keloexplain\\.' /proc/mounts || ! kill -0 $e 2>/dev/null || "
    "[ $n -ge 1000 ]; do sleep 0.01; n=$((n + 1)); done; "
    "grep -o ' /run/keloexplain\\.[^ ]*' /proc/mounts | tr -d ' ' > /tmp/point; ";
// Shell text: waits until a process waits for the boot-media lock (at most 5 seconds), then
// runs then; "waiting" in /tmp/waiter when one did.
std::string AwaitLockWaiter(const std::string &then) {
    return "id=$(ipcs -s | awk '$1 == \"0x09335808\" {print $2}'); n=0; "
           "until [ \"$(ipcs -s -i \"$id\" 2>/dev/null | awk 'NF == 5 && $1 == \"0\" "
           "{print $3}')\" -ge 1 ] 2>/dev/null || [ $n -ge 500 ]; do sleep 0.01; "
           "n=$((n + 1)); done; [ $n -lt 500 ] && echo waiting > /tmp/waiter; " +
           then + "; ";
}

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Nothing of the check is left: no mount, no private directory, no lock (the install flag
// raised for it is lowered again and its holder record gone).
void ExpectNothingLeft(const RunResult &r, const Appliance &appliance) {
    EXPECT_EQ(r.mountsAfter.find("/run/keloexplain"), std::string::npos) << r.mountsAfter;
    const std::string point = Trimmed(appliance.ReadFileOrEmpty(kPoint));
    EXPECT_FALSE(point.empty() || appliance.Exists(point)) << point;
    EXPECT_FALSE(appliance.Exists(kHolderRecord));
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
}

}  // namespace

// A stop signal while the check has the partition mounted: it unmounts, removes its directory
// and gives the lock back, then ends by that signal.
TEST(BootCheckLock, AStopSignalWhileMountedLeavesNothing) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string name = sigabbrev_np(sig);
        SCOPED_TRACE(name);
        Appliance appliance(WithAFailedRun());
        RunResult r =
            appliance.Run({"/bin/sh", "-c",
                           kStartCheck + kAwaitMounted + "echo \"holder $(cat " + kHolderRecord +
                               ") of $e\"; kill -" + name + " $e; wait $e; echo \"status $?\""});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(holder (\d+) of (\d+)\n)")))
            << r.out << r.err;
        // The lock was the check's while it had the partition mounted.
        EXPECT_EQ(m[1], m[2]);
        EXPECT_NE(r.out.find("status " + std::to_string(128 + sig) + "\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.installFlagWrites, "10");
        ExpectNothingLeft(r, appliance);
    }
}

// Killed outright, the check leaves its read-only mount: the kernel would refuse the update's
// read-write mount of the partition (busy), so the update takes the stale mount over.
TEST(BootCheckLock, AnUpdateTakesOverTheMountOfAKilledCheck) {
    Appliance appliance(WithAFailedRun());
    RunResult r = Update(
        appliance, {},
        {.before = kStartCheck + kAwaitMounted + "kill -KILL $e; wait $e; echo \"killed $?\""});
    const std::string point = Trimmed(appliance.ReadFileOrEmpty(kPoint));
    ASSERT_NE(point, "");
    EXPECT_NE(r.out.find("killed 137\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_TRUE(r.Logged("take over the stale read-only mount of /dev/keloboot2 at " + point + ".",
                         LOG_ERR));
    EXPECT_TRUE(r.Logged("died holding it: lower /proc/sys/kernel/kelo_install_flag", LOG_ERR));
    EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new");
    ExpectBootMediaReleased(r, appliance);
    ExpectNothingLeft(r, appliance);
}

// An update that starts while the check has the partition mounted waits for the lock; the
// check reads the partition undisturbed, gives it back, and the update goes on.
TEST(BootCheckLock, AnUpdateWaitsForTheCheck) {
    Appliance appliance(WithAFailedRun());
    RunResult r = Update(
        appliance, {},
        {.before = kStartCheck + kAwaitMounted + "(" + AwaitLockWaiter("kill -USR1 $e") + ") &",
         .after = "wait $e; echo \"explained $?\""});
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/waiter"), "waiting\n");
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.out.find("explained 1\n"), std::string::npos) << r.out;
    const std::string explained = appliance.ReadFileOrEmpty("/tmp/explained");
    EXPECT_NE(explained.find("Boot partition: not touched by this run; it verifies against its "
                             "checksum list.\n"),
              std::string::npos)
        << explained;
    EXPECT_FALSE(r.Logged("take over"));
    EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new");
    ExpectBootMediaReleased(r, appliance);
    ExpectNothingLeft(r, appliance);
}

// Another program that keeps the boot-media lock does not keep the check waiting: it gives up
// after a short wait and says so, and a stop signal ends the wait at once.
TEST(BootCheckLock, TheCheckDoesNotWaitLongForAnotherHolder) {
    Appliance appliance(WithAFailedRun());
    const auto start = std::chrono::steady_clock::now();
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         std::string(BOOT_PROBE_BIN) + " seq mount unmount && CALL_RECORDER_FILE=/tmp/lend " +
             BOOT_PROBE_BIN + " seq lend:10; " + KELOEXPLAIN_BIN +
             " > /tmp/first; echo \"first $?\"; " + "env --default-signal " + KELOEXPLAIN_BIN +
             " > /tmp/explained & e=$!; " + AwaitLockWaiter("t=$(date +%s%N); kill -INT $e") +
             "wait $e; echo \"second $? after $((($(date +%s%N) - t) / 1000000)) ms\""});
    const auto took = std::chrono::steady_clock::now() - start;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.out, m, std::regex("0\n0\nfirst 1\nsecond 130 after (\\d+) ms\n")))
        << r.out << r.err;
    // Ended by the signal at once, not when the wait's limit passed.
    EXPECT_LT(std::stoi(m[1]), 1000) << r.out;
    EXPECT_NE(appliance.ReadFileOrEmpty("/tmp/first")
                  .find("Boot partition: not checked (another program kept the boot-media lock "
                        "for 2 seconds; run keloexplain again).\n"),
              std::string::npos)
        << appliance.ReadFileOrEmpty("/tmp/first");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/waiter"), "waiting\n");
    // The holder still had the lock when both had ended.
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/lend"), "holder takes the lock\n");
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(r.mountsAfter.find("/run/keloexplain"), std::string::npos) << r.mountsAfter;
    // The probe's mount only: the check never had the lock.
    EXPECT_EQ(r.installFlagWrites, "10");
}
