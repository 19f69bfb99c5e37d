// The entry point, end to end: the real binary in a simulated appliance.
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::HasSourcePrefix;
using updater_test::LogLinePattern;
using updater_test::RunProbe;
using updater_test::RunUpdater;

// The updater's last progress record, a letter and a number such as "R:0:" followed by padding.
// Some runs write none, so the tests check that the file is absent as well as what it holds.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/keloupdate.log";

// An installed system with a release in "/volume1/upd@te" that leaves the boot media alone,
// so a run that reaches the update finishes at once.
ApplianceSpec Installed(bool initrd = true) {
    ApplianceSpec layout = updater_test::UpdateAppliance();
    // The flag picks the kind of system: true stands for an installed one, false for a network
    // install, where "-d" is accepted and "-p" goes on to run the update.
    layout.initrd = initrd;
    // The existing directory for the "-f" and "-b" cases. Its sibling "/upd/missing" must stay out
    // of the layout, because the failing rows count on chdir giving errno 2.
    layout.files.push_back({.path = "/upd/dir", .directory = true});
    layout.volumes[0].files.push_back({.path = "upd@te/noflashupdate", .content = ""});
    layout.volumes[0].files.push_back(
        {.path = "upd@te/texts/enu/strings",
         .hostSource = kelosim::SourceDir() + "/tools/sample/release/texts/enu/strings"});
    return layout;
}

// Starts the release's copy of the program, where RunUpdater starts the one at UPDATER_BIN. The
// choice matters to the prechecks, which look for their texts beside the running program: the
// UPDATER_BIN copy has none there. The arguments keep their order, since the options are read from
// left to right.
kelosim::RunResult RunReleaseUpdater(Appliance &appliance, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {updater_test::kUpdaterInRelease};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv);
}

TEST(EntryPoint, UsagePrintsTheBannerAndNineLinesAndStillLogsTheStart) {
    Appliance appliance(Installed());
    RunResult r = RunUpdater(appliance, {"-h"});
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.out,
              "OVX system updater Jun 23 2020, boot media and system staging tool\n"
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to "
              "KeloUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n"
              " -f: update factory partition.\n"
              " -b: update bios.\n");
    // regex_match has to consume the whole file, so a second line would fail this too. The two
    // logs differ in wording: the file says "update...", the syslog line below says "updater...".
    EXPECT_TRUE(std::regex_match(appliance.ReadFileOrEmpty(kUpdateLog),
                                 std::regex(LogLinePattern("Start of the update..."))))
        << appliance.ReadFileOrEmpty(kUpdateLog);
    // An assertion that stops the test, because the lines below index the first entry. The size of
    // one also shows that "-h" logs nothing beyond the start.
    ASSERT_EQ(r.syslog.size(), 1u);
    EXPECT_EQ(r.syslog[0].severity, LOG_ERR);
    EXPECT_EQ(r.syslog[0].ident, "updater");
    EXPECT_TRUE(HasSourcePrefix(r.syslog[0].message, "entry.cpp", "Start of the updater..."))
        << r.syslog[0].message;
    // Asking for help is not a run to report on, in contrast to a bad option, which does leave a
    // record.
    EXPECT_FALSE(appliance.Exists(kProgress));
}

// A person at a terminal also gets every exit status with its meaning, from the one table.
TEST(EntryPoint, UsageOnATerminalAddsTheExitStatuses) {
    Appliance appliance(Installed());
    // The appliance has no terminals of its own: a private instance of them for the run.
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
         "ln -sf pts/ptmx /dev/ptmx && exec /usr/bin/script -qec \"$0 -h\" /dev/null",
         updater_test::kUpdaterInRelease});
    // With "-e", script returns the status of the command it ran, so this is the updater's own
    // status. The steps before it are joined by "&&", so a failed mount ends here as well.
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // The terminal turns each "\n" into "\r\n" on output; undoing that lets the searches below
    // span several lines.
    const std::string out = std::regex_replace(r.out, std::regex("\r\n"), "\n");
    EXPECT_EQ(out.rfind("OVX system updater Jun 23 2020", 0), 0u) << out;
    // The text searched for starts with the last option line, which ties the table of statuses to
    // the place right after the usage.
    EXPECT_NE(out.find(" -b: update bios.\nexit statuses:\n   0: the update is done\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  20: the installed release is too old for a direct update\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" 255: bad options\nSee updater(8).\n"), std::string::npos) << out;
}

TEST(EntryPoint, UpdateLogGrowsByOneStartLinePerRun) {
    Appliance appliance(Installed());
    RunUpdater(appliance, {"-h"});
    RunUpdater(appliance, {"-z"});
    std::string line = LogLinePattern("Start of the update...");
    // Two start lines and nothing else: the second run appended to the file, and a run with a bad
    // option logs its start just like one that only prints the usage.
    EXPECT_TRUE(std::regex_match(appliance.ReadFileOrEmpty(kUpdateLog), std::regex(line + line)));
}

// Two different numbers report the same failure: the process leaves with 255 while the record says
// -21. The message shows "?" instead of the letter typed, for an unknown option and for a missing
// argument alike.
TEST(EntryPoint, BadOptionsWriteAMinus21AndLeaveWithStatus255) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"unknown option", {"-z"}, "updater: invalid option [?]"},
        {"missing argument", {"-v"}, "updater: invalid option [?]"},
        {"unknown option after good ones", {"-g", "-x", "-q"}, "updater: invalid option [?]"},
        {"-k with another word", {"-k", "prepare"}, "updater: invalid option for -k [pre/post]"},
        {"-k with an empty word", {"-k", ""}, "updater: invalid option for -k [pre/post]"},
        {"-k is case sensitive", {"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
    };
    Appliance appliance(Installed());
    for (const auto &c : cases) {
        // A longer older record shows that the new one is written in place.
        appliance.WriteFile({.path = kProgress, .content = "P:100:      "});
        RunResult r = RunUpdater(appliance, c.args);
        EXPECT_EQ(r.ExitCode(), 255) << c.name;
        // Compares the whole file, padding included, so stray bytes of the older record or a
        // change of width would fail.
        EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress), "A:-21:      ") << c.name;
        // The start line is also logged as LOG_ERR, so the loop looks through all entries for one
        // that has both the severity and the message.
        bool found = false;
        for (const auto &line : r.syslog) {
            found |=
                line.severity == LOG_ERR && HasSourcePrefix(line.message, "entry.cpp", c.message);
        }
        EXPECT_TRUE(found) << c.name;
    }
}

// Each row gets an appliance of its own: a record left by an earlier update would break the rows
// that expect no progress file.
TEST(EntryPoint, EveryModeEndsWithItsStatus) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool initrd;
        int status;
        const char *message;   // logged by the mode, or empty
        const char *progress;  // the last record, or nullptr when the mode writes none
    };
    const Case cases[] = {
        {"update", {}, true, 0, "==== Finish updater post-action ====", "R:0"},
        {"update with options", {"-v", "/volume1", "-x", "-s", "-l", "cht"}, true, 0, "", "S:0"},
        {"prechecks", {"-p"}, true, 0, "", nullptr},
        {"prechecks in a network install run the update",
         {"-p"},
         false,
         0,
         "==== Finish updater post-action ====",
         "R:0"},
        {"pre-hooks", {"-k", "pre"}, true, 0, "", nullptr},
        {"post-hooks", {"-k", "post"}, true, 0, "", nullptr},
        {"disk check outside a network install",
         {"-d", "/volume1"},
         true,
         255,
         "Bad parameters: is network install: 0",
         nullptr},
        {"disk check in a network install", {"-d", "/volume1/upd@te"}, false, 0, "", nullptr},
        {"factory update", {"-f", "/upd/dir"}, true, 0, "", nullptr},
        {"factory update, directory missing",
         {"-f", "/upd/missing"},
         true,
         3,
         "fail to chdir, errno = 2, No such file or directory",
         nullptr},
        {"BIOS update", {"-b", "/upd/dir"}, true, 0, "", nullptr},
        {"BIOS update, directory missing",
         {"-b", "/upd/missing"},
         true,
         3,
         "fail to chdir, errno = 2, No such file or directory",
         nullptr},
        {"recovery check without a recovery copy",
         {"-a", "/upd"},
         true,
         255,
         "fail to verify recover patch at /upd/.kelo/patch",
         nullptr},
    };
    for (const auto &c : cases) {
        Appliance appliance(Installed(c.initrd));
        RunResult r = RunReleaseUpdater(appliance, c.args);
        EXPECT_EQ(r.ExitCode(), c.status) << c.name << "\n" << r.err;
        // An empty message means the row makes no claim about the log, not that the log is empty.
        if (*c.message != '\0') {
            EXPECT_TRUE(r.Logged(c.message, LOG_ERR)) << c.name;
        }
        if (c.progress == nullptr) {
            EXPECT_FALSE(appliance.Exists(kProgress)) << c.name;
        } else {
            // Four characters hold a three-character record and its closing colon, "R:0:" for
            // example. A row with a longer record, such as "P:-15", would need a longer cut here.
            EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress).substr(0, 4),
                      std::string(c.progress) + ":")
                << c.name;
        }
    }
}

// The status tells which directory was used: 0 for the existing one, 3 for the missing one.
// Reading stops at "-f", so a later "-h" prints nothing, and it stops at "-h", so the missing
// directory after it does no harm.
TEST(EntryPoint, FactoryAndBiosTakeTheDirectoryFromTheirOwnArgument) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        bool usage;
    };
    const Case cases[] = {
        {"-f after another option", {"-l", "enu", "-f", "/upd/dir"}, 0, false},
        {"-b after another option", {"-v", "/volume1", "-b", "/upd/missing"}, 3, false},
        {"options after -f are not read", {"-f", "/upd/dir", "-h"}, 0, false},
        {"options after -h are not read", {"-h", "-f", "/upd/missing"}, 0, true},
    };
    Appliance appliance(Installed());
    for (const auto &c : cases) {
        RunResult r = RunUpdater(appliance, c.args);
        EXPECT_EQ(r.ExitCode(), c.status) << c.name;
        // Only the usage text goes to standard output in these rows, so any output at all counts
        // as usage.
        EXPECT_EQ(!r.out.empty(), c.usage) << c.name;
    }
}

TEST(EntryPoint, OverlongArgumentsAreCutToTheirBuffers) {
    Appliance appliance(Installed());
    // 61 characters in all. The message below keeps 31 of them, the slash and 30 letters, which
    // with the terminator fill 32 bytes.
    std::string root = "/" + std::string(60, 'r');
    RunResult recovery = RunUpdater(appliance, {"-a", root});
    EXPECT_EQ(recovery.ExitCode(), 255);
    EXPECT_TRUE(
        recovery.Logged("fail to verify recover patch at " + root.substr(0, 31) + "/.kelo/patch"));
    RunResult factory = RunUpdater(appliance, {"-f", "/" + std::string(400, 'd')});
    EXPECT_EQ(factory.ExitCode(), 3);
    // The errno shows the cut: Linux file systems commonly limit a name to 255 bytes, so the full
    // 400 letters would give ENAMETOOLONG, while a shortened name is merely not found, errno 2.
    EXPECT_TRUE(factory.Logged("fail to chdir, errno = 2"));
    // The prechecks look for the texts of the cut language beside the program, which has none.
    RunResult prechecks =
        RunUpdater(appliance, {"-v", std::string(200, 'v'), "-l", std::string(50, 'l'), "-p"});
    EXPECT_EQ(prechecks.ExitCode(), 62);
    std::string program = UPDATER_BIN;
    // Of the 50 letters given for the language, seven are left in the path. The expected text
    // stops at the bracket, leaving what follows it unchecked.
    EXPECT_TRUE(prechecks.Logged("Failed to get strings! " + program.substr(0, program.rfind('/')) +
                                 "/texts/lllllll/strings["))
        << ::testing::PrintToString(prechecks.Messages());
}

TEST(EntryPoint, NetworkInstallRunsTheNcqScriptAndLogsOnlyItsSuccess) {
    struct Case {
        const char *name;
        bool initrd;
        int scriptStatus;
        bool ran;
        bool logged;
    };
    const Case cases[] = {
        {"network install, script succeeds", false, 0, true, true},
        {"network install, script fails", false, 1, true, false},
        {"installed system", true, 0, false, false},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Installed(c.initrd);
        // The script leaves its marker before it exits, so the marker shows that it ran even in
        // the row where it fails.
        layout.files.push_back({.path = "/usr/kelo/etc/rc.d/J30DisableNCQ.sh",
                                .content = "#!/bin/sh\ntouch /tmp/ncq-ran\nexit " +
                                           std::to_string(c.scriptStatus) + "\n",
                                .mode = 0755});
        Appliance appliance(layout);
        RunResult r = RunReleaseUpdater(appliance, {});
        // The same status in every row: a failing script does not fail the update, it only leaves
        // out the log line.
        EXPECT_EQ(r.ExitCode(), 0) << c.name << "\n" << r.err;
        EXPECT_EQ(appliance.Exists("/tmp/ncq-ran"), c.ran) << c.name;
        EXPECT_EQ(r.Logged("Disable NCQ done"), c.logged) << c.name;
    }
}

// The update itself does not show its target volume yet, so the probe runs the entry point and
// prints the settings it leaves; -h ends each run right after the options that matter.
TEST(EntryPoint, GroupUpdateOnAnEmmcBootPlatformStagesToTmp) {
    struct Case {
        const char *name;
        const char *emmc;  // "support_emmc_boot" of the factory defaults
        std::vector<std::string> args;
        const char *settings;
    };
    // "-g" sets the volume to /tmp at the moment it is read, so between "-g" and "-v" the later
    // one wins. Without eMMC boot, "-g" still sets the group flag but the volume stays at
    // /volume1.
    const Case cases[] = {
        {"eMMC boot", "yes", {"-g", "-h"}, "emmc=1 group=1 volume=/tmp"},
        {"eMMC boot, any case", "YES", {"-g", "-h"}, "emmc=1 group=1 volume=/tmp"},
        {"-v after -g wins",
         "yes",
         {"-g", "-v", "/volume2", "-h"},
         "emmc=1 group=1 volume=/volume2"},
        {"-g after -v wins", "yes", {"-v", "/volume2", "-g", "-h"}, "emmc=1 group=1 volume=/tmp"},
        {"no eMMC boot", "no", {"-g", "-h"}, "emmc=0 group=1 volume=/volume1"},
        {"eMMC boot without -g", "yes", {"-h"}, "emmc=1 group=0 volume=/volume1"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Installed();
        layout.files.push_back({.path = "/etc.defaults/keloinfo.conf",
                                .content = std::string("support_emmc_boot=\"") + c.emmc + "\"\n"});
        Appliance appliance(layout);
        // The first word selects what the probe does; the rest are the updater's own options.
        std::vector<std::string> args = {"settings"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunProbe(appliance, args);
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        // The usage printed by "-h" comes first, so only the end of the output is compared. The
        // leading newline makes the settings a line of their own, and "status=0" there is the
        // entry point's result, apart from the probe's exit status checked above.
        EXPECT_TRUE(r.out.ends_with(std::string("\nstatus=0 ") + c.settings + "\n"))
            << c.name << "\n"
            << r.out;
    }
}

}  // namespace
