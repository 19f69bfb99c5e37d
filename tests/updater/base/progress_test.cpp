// The progress file and the update log, written inside a simulated appliance.
#include <gtest/gtest.h>

#include <regex>

#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using updater_test::LogLinePattern;
using updater_test::RunProbe;

// Drives the program that writes progress records, and the updater itself, inside simulated
// appliances, then compares the bytes left in the files. Small probe commands cover one write at a
// time: record layout, results, lock attempts and log lines. Runs of the real updater with the bad
// option -z show what a held lock or a planted name does to a whole run. Files live as long as
// their appliance, so a case that depends on a file being absent needs a new appliance or a
// removal first.
constexpr char kProgress[] = "/tmp/update.progress";

// Six blanks follow the second colon whatever the value, so the record's length varies: "P:100:"
// gives 12 bytes, "R:0:" only 10. A percentage of 250 is held to 100, while the negative value -26
// is written as it is.
TEST(Progress, RecordLayout) {
    struct Case {
        const char *letter;
        const char *value;
        const char *bytes;
    };
    const Case cases[] = {
        {"P", "250", "P:100:      "}, {"P", "100", "P:100:      "}, {"C", "-26", "C:-26:      "},
        {"R", "0", "R:0:      "},     {"A", "10", "A:10:      "},
    };
    Appliance appliance(ApplianceSpec::Standard());
    for (const auto &c : cases) {
        // The writer does not truncate, so without this removal the 10 bytes of "R:0:" would be
        // followed by the tail of the 11-byte record before it.
        appliance.Run({"/bin/rm", "-f", kProgress});
        ASSERT_EQ(RunProbe(appliance, {"progress", c.letter, c.value}).ExitCode(), 0);
        EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), c.bytes) << c.letter << c.value;
    }
}

TEST(Progress, OverwritesInPlaceWithoutTruncating) {
    Appliance appliance(ApplianceSpec::Standard());
    RunProbe(appliance, {"progress", "P", "100"});
    RunProbe(appliance, {"progress", "A", "10"});
    // The 12th byte is the older record's last blank.
    EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "A:10:       ");

    // The new record takes 11 bytes and so covers "older conte"; the rest, from "nt that" on, must
    // survive.
    appliance.WriteFile({.path = kProgress, .content = "older content that is longer"});
    RunProbe(appliance, {"progress", "C", "70"});
    EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "C:70:      nt that is longer");
}

// The result is the number the probe prints: 0 written, -1 not opened, -2 lock not obtained, -3
// write failed. For the failing write, a 4k tmpfs is filled after the status file has been
// created, so opening succeeds and only the write finds no space. The "true" after head keeps the
// chain going although head itself fails, and the shell receives the probe's path as $0.
TEST(Progress, StatusFileResults) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // run inside the appliance
        const char *result;
        const char *content;  // of /tmp/status afterwards; nullptr: absent
    };
    const Case cases[] = {
        {"creates a missing file",
         {UPDATER_PROBE_BIN, "status-file", "/tmp/status", "X:1:", "wait"},
         "0\n",
         "X:1:"},
        {"cannot create in a missing directory",
         {UPDATER_PROBE_BIN, "status-file", "/tmp/none/status", "X:1:", "wait"},
         "-1\n",
         nullptr},
        {"a write that fails",
         {"/bin/sh", "-c",
          "mkdir /tmp/full && mount -t tmpfs -o size=4k tmpfs /tmp/full &&"
          " touch /tmp/full/status && { head -c 1M /dev/zero > /tmp/full/filler; true; } &&"
          " exec \"$0\" status-file /tmp/full/status X:1: wait",
          UPDATER_PROBE_BIN},
         "-3\n",
         nullptr},
        {"lock held, waiting drops the record",
         {SIMHOLD_BIN, "flock", "/tmp/status", "--", UPDATER_PROBE_BIN, "status-file",
          "/tmp/status", "X:1:", "wait"},
         "-2\n",
         ""},
        {"lock held, not waiting",
         {SIMHOLD_BIN, "flock", "/tmp/status", "--", UPDATER_PROBE_BIN, "status-file",
          "/tmp/status", "X:1:", "nowait"},
         "-2\n",
         ""},
    };
    for (const auto &c : cases) {
        // A new appliance for each case: the first one creates /tmp/status, and the next one
        // expects it to be absent.
        Appliance appliance(ApplianceSpec::Standard());
        auto r = appliance.Run(c.args);
        // The probe exits 0 even when the write fails, so another exit code means that the setup
        // or the probe itself broke.
        EXPECT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.result) << c.name;
        // The failing write uses /tmp/full/status, so /tmp/status stays absent there too.
        if (c.content == nullptr) {
            EXPECT_FALSE(appliance.Exists("/tmp/status")) << c.name;
        } else {
            EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/status"), c.content) << c.name;
        }
    }
}

// A reader holding the lock gets one try and twenty retries 337 µs apart before the record
// is dropped; a writer that may not wait tries once. The probe counts the calls themselves.
TEST(Progress, LockAttemptsAndThePausesBetweenThem) {
    // Starts with one pause and the loop adds nineteen, which gives twenty numbers without a
    // trailing comma. Together they make 20 * 337 = 6740 µs, the longest a waiting writer sleeps.
    std::string twentyPauses = "337";
    for (int i = 1; i < 20; ++i) {
        twentyPauses += ",337";
    }
    struct Case {
        const char *name;
        bool held;
        const char *wait;
        // The result, the number of flock calls and the list of pauses, as the probe prints them;
        // the list is empty when the first try settles it.
        std::string out;
    };
    const Case cases[] = {
        {"held, waiting", true, "wait", "-2 flock=21 usleep=" + twentyPauses + "\n"},
        {"held, not waiting", true, "nowait", "-2 flock=1 usleep=\n"},
        {"free, waiting", false, "wait", "0 flock=1 usleep=\n"},
    };
    Appliance appliance(ApplianceSpec::Standard());
    for (const auto &c : cases) {
        std::vector<std::string> argv = {UPDATER_PROBE_BIN, "status-file-calls", "/tmp/status",
                                         "X:1:", c.wait};
        // The holder goes in front and takes the probe's command line after "--", so the lock is
        // held while the probe runs.
        if (c.held) {
            argv.insert(argv.begin(), {SIMHOLD_BIN, "flock", "/tmp/status", "--"});
        }
        auto r = appliance.Run(argv);
        EXPECT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// The bad option -z ends the run with 255 and would normally record "A:-21:", as the planted-name
// test below shows. With the lock held, that record is lost but the exit code stays the same, and
// the older P:40 record is left untouched.
TEST(Progress, TheUpdateGoesOnWhenTheRecordIsDropped) {
    Appliance appliance(ApplianceSpec::Standard());
    appliance.WriteFile({.path = kProgress, .content = "P:40:      "});
    auto r = appliance.Run({SIMHOLD_BIN, "flock", kProgress, "--", UPDATER_BIN, "-z"});
    EXPECT_EQ(r.ExitCode(), 255);
    EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "P:40:      ");
}

// Anyone may plant a name at "/tmp/update.progress": a run, even one refused for a bad
// option, writes through none of them and leaves root's own regular file at the path.
TEST(Progress, APlantedNameIsReplacedNotWrittenThrough) {
    constexpr char kTarget[] = "/tmp/kelo-target";  // beside the name: a hard link can reach it
    constexpr char kTargetBytes[] = "root:x:0:0:root:/root:/bin/sh\n";
    struct Case {
        const char *name;
        const char *plant;  // shell commands run before the updater
    };
    const Case cases[] = {
        {"a symbolic link to root's file", "ln -s /tmp/kelo-target /tmp/update.progress"},
        {"a second link to root's file", "ln /tmp/kelo-target /tmp/update.progress"},
        {"another user's file",
         "echo 'X:1:' > /tmp/update.progress; chown 65534 /tmp/update.progress"},
        {"a FIFO", "mkfifo /tmp/update.progress"},
        {"an empty directory", "mkdir /tmp/update.progress"},
    };
    for (const auto &c : cases) {
        Appliance appliance(ApplianceSpec::Standard());
        appliance.WriteFile({.path = kTarget, .content = kTargetBytes});
        // The "&&" keeps the updater from running when the planting command fails; the exit code
        // checked below would then normally not be 255.
        auto r = appliance.Run(
            {"/bin/sh", "-c", std::string(c.plant) + " && exec " + UPDATER_BIN + " -z"});
        EXPECT_EQ(r.ExitCode(), 255) << c.name << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kTarget), kTargetBytes) << c.name;
        // Without -L, stat describes the name itself, so a symbolic link left in place would show
        // up as one. A link count of 1 proves that the second name was removed and not merely
        // rewritten.
        auto kind = appliance.Run({"/usr/bin/stat", "-c", "%F %u %h %a", kProgress});
        // Read only when it is a file: a FIFO left there would hold the reader.
        ASSERT_EQ(kind.out, "regular file 0 1 644\n") << c.name;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "A:-21:      ") << c.name;
    }
}

// The match must cover the whole log, so a line written for the null text between the two others,
// or a line without its time stamp, would fail it.
TEST(UpdateLog, AppendsTimeStampedLinesAndIgnoresANullText) {
    Appliance appliance(ApplianceSpec::Standard());
    RunProbe(appliance, {"log", "first"});
    RunProbe(appliance, {"log", "-null"});
    RunProbe(appliance, {"log", "Failed to accomplish the update! (errno = 21)"});
    EXPECT_TRUE(std::regex_match(
        appliance.ReadFileOrEmpty("/var/log/keloupdate.log"),
        std::regex(LogLinePattern("first") +
                   LogLinePattern("Failed to accomplish the update! (errno = 21)"))))
        << appliance.ReadFileOrEmpty("/var/log/keloupdate.log");
}

}  // namespace
