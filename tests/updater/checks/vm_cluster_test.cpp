// The VM-cluster checks, the preparation and its rollback, driven through the probe in a
// simulated appliance whose cluster tools are small scripts laid by each test: they record
// how they were called and exit with the status the case chooses.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;

// These paths serve twice: they say where each script is laid, and they form the expected call
// lines. A script records itself through $0, so a tool started from another path would not match
// the expectation.
constexpr char kClusterTool[] = "/var/packages/VirtHost/target/bin/keloccctool";
constexpr char kGuestTool[] = "/var/packages/VirtHost/target/bin/kelocccguest";
constexpr char kSystemPrepare[] = "/usr/kelo/bin/kelocccupgradeprepare";
constexpr char kPackagePrepare[] = "/var/packages/VirtHost/target/bin/kelocccupgradeprepare";
constexpr char kClusterInfo[] = "/usr/kelo/etc/ccc/cccinfo.conf";
// The scripts append to this file and nothing here truncates it except RunOp, which removes it
// before an operation. A test that starts the updater directly sees the calls of its runs add up.
constexpr char kCalls[] = "/tmp/vm.calls";

// How a tool is laid: a script that runs, or one that cannot be started or does not exit.
enum class Form { Runs, NotExecutable, BadInterpreter, Killed };

// A tool that appends "PATH ARGS" to the calls file, then runs body.
FileSpec Tool(const std::string &path, const std::string &body, Form form = Form::Runs) {
    // With a missing interpreter the file exists and has its execute bit, yet the kernel refuses
    // to start it. The echo is then not reached, so such a tool leaves no call line, unlike one
    // that starts and is killed.
    std::string interpreter =
        form == Form::BadInterpreter ? "#!/bin/no-such-shell\n" : "#!/bin/sh\n";
    // The call is recorded before the body runs, so a tool that fails or is killed still leaves
    // its line. Without arguments $* is empty and the line ends in a space, which the expectations
    // must repeat. A killed tool ignores body: $$ is the script's own process, so it ends by
    // signal and yields no exit status.
    std::string script = interpreter + "echo \"$0 $*\" >> " + kCalls + "\n" +
                         (form == Form::Killed ? "kill -9 $$\n" : body + "\n");
    // Mode 0644 has no execute bit for anyone, and Linux then refuses the exec even to root. The
    // tool is present but cannot be started, which the checks must tell apart from an absent tool.
    return {.path = path, .content = script, .mode = form == Form::NotExecutable ? 0644u : 0755u};
}

// The cluster tool with the exit status of each option.
FileSpec ClusterTool(int size, int allStopped = 0, int prepare = 0, int rollback = 0,
                     Form form = Form::Runs) {
    // Each branch exits by itself, so the last line is reached only for an option that is not
    // listed; 99 then makes an unexpected call visible in the result. The values become exit
    // statuses and must stay within 0 to 255. As an example, ClusterTool(3, 0, 9) answers a size
    // of 3, reports all guests stopped and fails its own preparation with 9.
    return Tool(kClusterTool,
                "case \"$1\" in\n"
                "--cluster-size) exit " +
                    std::to_string(size) +
                    ";;\n"
                    "--is-all-vm-stop-in-cluster) exit " +
                    std::to_string(allStopped) +
                    ";;\n"
                    "--ovx-upgrade-prepare) exit " +
                    std::to_string(prepare) +
                    ";;\n"
                    "--ovx-upgrade-prepare-rollback) exit " +
                    std::to_string(rollback) + ";;\nesac\nexit 99",
                form);
}

// The status does not depend on the arguments; these show up in the calls file alone. For
// BadInterpreter, NotExecutable and Killed the given status is not reached, so a case may pass 255
// there to prove that the failure is not mistaken for that exit status.
FileSpec ExitingTool(const std::string &path, int status, Form form = Form::Runs) {
    return Tool(path, "exit " + std::to_string(status), form);
}

// Answers 0 to anything, so the cases that lay it look at whether and when the guests were shut
// down, not at a failure of the shutdown.
FileSpec GuestTool() {
    return ExitingTool(kGuestTool, 0);
}
// The file is empty because its presence is the signal. With it, the checks are expected to pass
// and the preparation to return 1, all without calling a tool.
FileSpec UpgradingMarker() {
    return {.path = "/usr/kelo/etc/ccc/incompatible.upgrading", .content = ""};
}
// Makes a host count as incompatible whatever its build. The cases use it with build 30000, which
// is above the default record of 23527 and would otherwise be compatible.
FileSpec ForcedMarker() {
    return {.path = "/tmp/.ccc.force.incompatible.upgrade", .content = ""};
}
// Takes the raw text instead of two numbers, so that a case can leave out a key, leave a value
// empty or drop the quotes.
FileSpec RecordOverride(const std::string &content) {
    return {.path = "/tmp/ccc.compatibility.record.overwrite.qc", .content = content};
}

// "buildnumber" and "smallfixnumber" lines of the installed VERSION (none for an empty value).
std::string Version(const std::string &build, const std::string &smallfix = "") {
    // These two lines are written even when both numbers are empty. A case for an unreadable
    // version thus has a VERSION file that exists and lacks the key, not an absent file.
    std::string text = "majorversion=\"6\"\nminorversion=\"2\"\n";
    if (!build.empty()) {
        text += "buildnumber=\"" + build + "\"\n";
    }
    if (!smallfix.empty()) {
        text += "smallfixnumber=\"" + smallfix + "\"\n";
    }
    return text;
}

// A cluster member with an installed build and the files given.
ApplianceSpec ClusterHost(const std::string &version, const std::vector<FileSpec> &files,
                          bool member = true) {
    ApplianceSpec layout;
    layout.files.push_back({.path = "/etc.defaults/VERSION", .content = version});
    // A host outside the cluster gets the same file with "no", so the non-member cases depend on
    // the value and not on the file being absent.
    layout.files.push_back(
        {.path = kClusterInfo, .content = member ? "runccc=\"yes\"\n" : "runccc=\"no\"\n"});
    layout.files.insert(layout.files.end(), files.begin(), files.end());
    return layout;
}

// Holds what one operation left behind. The whole run is kept beside the printed result because
// the cases also search its log messages.
struct OpResult {
    std::string out;    // the probe's printed result, without its line end
    std::string calls;  // the tools called by this operation, one "PATH ARGS" a line
    RunResult run;
};

// One operation of the probe, with the calls of earlier operations forgotten.
OpResult RunOp(Appliance &appliance, const std::string &op) {
    // The words after the script become $0 and $@, so "$0" is the probe and "$@" its arguments.
    // Removing the calls file first keeps an earlier operation's calls out of this result, and
    // exec puts the probe in the shell's place, so the output and exit status are the probe's own.
    RunResult r =
        appliance.Run({"/bin/sh", "-c", std::string("rm -f ") + kCalls + "; exec \"$0\" \"$@\"",
                       UPDATER_PROBE_BIN, "vm-cluster", op});
    // The operation's result travels in the printed text, so the probe must exit 0 even when that
    // result is -1. An ASSERT cannot be used here, because it returns without a value and this
    // function must return one.
    EXPECT_EQ(r.ExitCode(), 0) << op << "\n" << r.err;
    std::string out = r.out;
    // One line end is taken off and no more, so that exact comparisons would still notice an extra
    // blank line.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    // The calls are read after the run has ended. When no tool was started the file does not exist
    // and the text is empty, which is how a case states that nothing was called.
    return {out, appliance.ReadFileOrEmpty(kCalls), r};
}

// True when a message reads "<file>:<line> <text>" exactly.
bool LoggedFrom(const RunResult &r, const std::string &file, const std::string &text) {
    // One matching message is enough; neither the number of matches nor their place among the
    // other messages is checked.
    for (const auto &message : r.Messages()) {
        if (updater_test::HasSourcePrefix(message, file, text)) {
            return true;
        }
    }
    return false;
}

// Builds the same text the scripts write, one line end after each call, so order and number of
// calls are compared too. An empty list gives an empty text.
std::string Calls(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    return text;
}

// The build decides first and the small-fix number only breaks a tie. Against 23527:0, build 23526
// with small-fix 5 is too old and gives 2. Against an override of 25000:3, 25000 with small-fix 2
// gives 2, with 3 gives 0, and 25001 without a small-fix gives 0. An unreadable build gives 1.
TEST(VMClusterCompatibility, TheInstalledVersionAgainstTheRecord) {
    struct Case {
        const char *name;
        std::string version;
        std::vector<FileSpec> files;
        const char *compatible;  // the probe's output
        // Printed as status, build and small-fix number. It does not depend on the installed
        // version, so it stays "0 23527 0" even when the build cannot be read.
        const char *record;
        const char *logged;  // nullptr: nothing but the missing small-fix may be logged
    };
    // The override cases use numbers that would change the answer if a rejected override were used
    // after all. With installed build 23526 and an override of 20000 lacking its small-fix key,
    // applying it would give 0; the expected 2 shows that the default of 23527 was kept. Likewise,
    // build 23527 would be too old against a rejected 25000.
    const Case cases[] = {
        {"the default record's own build", Version("23527"), {}, "0", "0 23527 0", nullptr},
        {"one build below the default record",
         Version("23526", "5"),
         {},
         "2",
         "0 23527 0",
         nullptr},
        {"override 25000:3, small-fix 2",
         Version("25000", "2"),
         {RecordOverride("vernum_compatible=\"25000\"\ncritnum_compatible=\"3\"\n")},
         "2",
         "0 25000 3",
         "use compatibility.record.overwrite.qc 25000:3"},
        {"override 25000:3, small-fix 3",
         Version("25000", "3"),
         {RecordOverride("vernum_compatible=\"25000\"\ncritnum_compatible=\"3\"\n")},
         "0",
         "0 25000 3",
         "use compatibility.record.overwrite.qc 25000:3"},
        {"override 25000:3, a later build without small-fix",
         Version("25001"),
         {RecordOverride("vernum_compatible=25000\ncritnum_compatible=3\n")},
         "0",
         "0 25000 3",
         "use compatibility.record.overwrite.qc 25000:3"},
        {"override without its small-fix key keeps the default",
         Version("23526", "9"),
         {RecordOverride("vernum_compatible=\"20000\"\n")},
         "2",
         "0 23527 0",
         nullptr},
        {"override with an empty build keeps the default",
         Version("23527"),
         {RecordOverride("vernum_compatible=\ncritnum_compatible=\"1\"\n")},
         "0",
         "0 23527 0",
         nullptr},
        {"override with an empty quoted small-fix keeps the default",
         Version("23527"),
         {RecordOverride("vernum_compatible=\"25000\"\ncritnum_compatible=\"\"\n")},
         "0",
         "0 23527 0",
         nullptr},
        {"override with an empty quoted build keeps the default",
         Version("23527"),
         {RecordOverride("vernum_compatible=\"\"\ncritnum_compatible=\"1\"\n")},
         "0",
         "0 23527 0",
         nullptr},
        // Markers in "/tmp" count only as root's own regular files, not reached by a link.
        {"override through a link to root's file is not read",
         Version("23527"),
         {{.path = "/etc.defaults/record",
           .content = "vernum_compatible=\"25000\"\ncritnum_compatible=\"3\"\n"},
          {.path = "/tmp/ccc.compatibility.record.overwrite.qc",
           .symlinkTarget = "/etc.defaults/record"}},
         "0",
         "0 23527 0",
         nullptr},
        {"override of another user is not read",
         Version("23527"),
         {{.path = "/tmp/ccc.compatibility.record.overwrite.qc",
           .content = "vernum_compatible=\"25000\"\ncritnum_compatible=\"3\"\n",
           .owner = 65534}},
         "0",
         "0 23527 0",
         nullptr},
        {"no build number", Version(""), {}, "1", "0 23527 0", "Get buildnumber fail[0x2000 "},
    };
    for (const auto &c : cases) {
        // A new appliance for each case keeps one case's override file from being read by the
        // next.
        Appliance appliance(ClusterHost(c.version, c.files));
        OpResult compatible = RunOp(appliance, "compatible");
        EXPECT_EQ(compatible.out, c.compatible) << c.name;
        // A null entry still asserts something: no message may say that an override is in use.
        // Other messages, such as the one for a missing small-fix number, are allowed.
        if (c.logged != nullptr) {
            EXPECT_TRUE(compatible.run.Logged(c.logged)) << c.name;
        } else {
            EXPECT_FALSE(compatible.run.Logged("use compatibility.record")) << c.name;
        }
        // Asking for the record separately shows which numbers were compared, which the
        // compatibility status alone cannot tell.
        EXPECT_EQ(RunOp(appliance, "record").out, c.record) << c.name;
    }
}

// The same appliance is used throughout and its VERSION rewritten between runs, so each run has to
// read the file anew. The operation prints status, build and small-fix number.
TEST(VMClusterCompatibility, TheReadersOfTheInstalledVersion) {
    Appliance appliance(ClusterHost(Version("25000", "4"), {}));
    OpResult both = RunOp(appliance, "versions");
    EXPECT_EQ(both.out, "0 25000 4");
    // The index into the messages is evaluated only when the expectation fails, and then the list
    // is not empty.
    EXPECT_TRUE(both.run.Messages().empty()) << both.run.Messages()[0];

    // A missing small-fix number is logged and read as 0; a missing build fails the reader.
    appliance.WriteFile({.path = "/etc.defaults/VERSION", .content = Version("25000")});
    OpResult noSmallfix = RunOp(appliance, "versions");
    EXPECT_EQ(noSmallfix.out, "0 25000 0");
    EXPECT_TRUE(noSmallfix.run.Logged("Get smallfixnumber fail[0x2000 "));
    appliance.WriteFile({.path = "/etc.defaults/VERSION", .content = Version("")});
    // Only the status and the space after it are compared, so the test fixes no values for the
    // numbers printed after a failed read.
    EXPECT_EQ(RunOp(appliance, "versions").out.substr(0, 3), "-1 ");
}

// The hard check gives 0 to go on, 1 for an unhealthy cluster, 2 for running guests and -1 when it
// cannot tell. The soft check asks for the size alone and gives 1 for a cluster of several
// members, whatever state the guests are in. Both leave the tool alone when the version is
// compatible or an incompatible upgrade is already under way.
TEST(VMClusterChecks, HardAndSoftCheckStatuses) {
    // Each expected call ends in its own line end, so size + stop also states the order: the size
    // is asked before the guests.
    const std::string size = std::string(kClusterTool) + " --cluster-size\n";
    const std::string stop = std::string(kClusterTool) + " --is-all-vm-stop-in-cluster\n";
    struct Case {
        const char *name;
        std::string version;
        std::vector<FileSpec> files;
        int hard;
        const char *hardLogged;  // nullptr: none asked for
        // Compared in every case, unlike the messages; an empty text asserts that no tool got as
        // far as running its script.
        std::string hardCalls;
        int soft;
        const char *softLogged;
        std::string softCalls;
    };
    // The two checks differ on odd sizes. A reply of 255 means the package is too old: the hard
    // check lets it pass with 0 and the soft check gives -1. A reply of 0 is an unknown size: hard
    // gives -1, soft gives 1. Where no call is expected the tool is often laid with a stop status
    // of 2, so a check that asked it needlessly would show in the result or the calls.
    const Case cases[] = {
        {"compatible", Version("23527"), {ClusterTool(3, 2)}, 0, nullptr, "", 0, nullptr, ""},
        {"already upgrading",
         Version("20000"),
         {ClusterTool(3, 2), UpgradingMarker()},
         0,
         "Cluster is already under incompatible upgrading during pre-hardcheck",
         "",
         0,
         "Cluster is already under incompatible upgrading during pre-softcheck",
         ""},
        {"version unreadable",
         Version(""),
         {ClusterTool(3, 2)},
         -1,
         "Failed to check compatible version [1]",
         "",
         -1,
         "Failed to check compatible version [1]",
         ""},
        {"incompatible without the cluster tool",
         Version("20000"),
         {},
         -1,
         "New version OVX is INCOMPATIBLE",
         "",
         -1,
         nullptr,
         ""},
        {"single host", Version("20000"), {ClusterTool(1, 2)}, 0, nullptr, size, 0, nullptr, size},
        {"package too old for the size",
         Version("20000"),
         {ClusterTool(255, 2)},
         0,
         "Old package version, skip check cluster size",
         size,
         -1,
         "Old package version, skip softcheck cluster size",
         size},
        {"size unknown",
         Version("20000"),
         {ClusterTool(0, 0)},
         -1,
         "Failed to check cluster size",
         size,
         1,
         "Failed to softcheck cluster size",
         size},
        {"all stopped",
         Version("20000"),
         {ClusterTool(3, 0)},
         0,
         "Cluster has 3 member, need to check all vm stop",
         size + stop,
         1,
         "Cluster has 3 member, need to softcheck",
         size},
        {"not healthy",
         Version("20000"),
         {ClusterTool(2, 1)},
         1,
         "Cluster is not health during precheck",
         size + stop,
         1,
         nullptr,
         size},
        {"some running",
         Version("20000"),
         {ClusterTool(2, 2)},
         2,
         "Some vm are still running during precheck",
         size + stop,
         1,
         nullptr,
         size},
        {"package too old for the stop query",
         Version("20000"),
         {ClusterTool(2, 255)},
         0,
         "Old package version, skip check all vm stop",
         size + stop,
         1,
         nullptr,
         size},
        {"unknown stop status",
         Version("20000"),
         {ClusterTool(2, 7)},
         -1,
         "Unknown error 7 during precheck vm stop",
         size + stop,
         1,
         nullptr,
         size},
        {"forced on a compatible host",
         Version("30000"),
         {ClusterTool(2, 2), ForcedMarker()},
         2,
         "Some vm are still running during precheck",
         size + stop,
         1,
         "Cluster has 2 member, need to softcheck",
         size},
        // The marker counts only as root's own regular file, not reached through a link.
        {"forced marker through a link on a compatible host",
         Version("30000"),
         {ClusterTool(2, 2),
          {.path = "/tmp/.ccc.force.incompatible.upgrade",
           .symlinkTarget = "/etc.defaults/VERSION"}},
         0,
         nullptr,
         "",
         0,
         nullptr,
         ""},
        {"forced marker of another user on a compatible host",
         Version("30000"),
         {ClusterTool(2, 2),
          {.path = "/tmp/.ccc.force.incompatible.upgrade", .content = "", .owner = 65534}},
         0,
         nullptr,
         "",
         0,
         nullptr,
         ""},
        // A tool that is there but cannot be started must not pass as a package too old to
        // answer.
        {"cluster tool not executable",
         Version("20000"),
         {ClusterTool(255, 255, 0, 0, Form::NotExecutable)},
         -1,
         "Failed to check cluster size",
         "",
         -1,
         nullptr,
         ""},
        {"cluster tool with a missing interpreter",
         Version("20000"),
         {ClusterTool(255, 255, 0, 0, Form::BadInterpreter)},
         -1,
         "Failed to check cluster size",
         "",
         -1,
         nullptr,
         ""},
        {"cluster tool killed",
         Version("20000"),
         {ClusterTool(255, 255, 0, 0, Form::Killed)},
         -1,
         "Failed to check cluster size",
         size,
         -1,
         nullptr,
         size},
    };
    for (const auto &c : cases) {
        Appliance appliance(ClusterHost(c.version, c.files));
        // Both checks run on the same appliance. This works because the checks are expected to
        // change nothing the other one reads, and RunOp clears the calls between them.
        OpResult hard = RunOp(appliance, "hard");
        EXPECT_EQ(hard.out, std::to_string(c.hard)) << c.name;
        // The opening line is required in every case, so it has to be logged before any of the
        // early returns.
        EXPECT_TRUE(LoggedFrom(hard.run, "vm_cluster.cpp", "CCC host upgrade pre-hardchecking..."))
            << c.name;
        if (c.hardLogged != nullptr) {
            EXPECT_TRUE(LoggedFrom(hard.run, "vm_cluster.cpp", c.hardLogged)) << c.name;
        }
        EXPECT_EQ(hard.calls, c.hardCalls) << c.name;

        OpResult soft = RunOp(appliance, "soft");
        EXPECT_EQ(soft.out, std::to_string(c.soft)) << c.name;
        EXPECT_TRUE(LoggedFrom(soft.run, "vm_cluster.cpp", "CCC host upgrade pre-softchecking..."))
            << c.name;
        if (c.softLogged != nullptr) {
            EXPECT_TRUE(LoggedFrom(soft.run, "vm_cluster.cpp", c.softLogged)) << c.name;
        }
        EXPECT_EQ(soft.calls, c.softCalls) << c.name;
    }
}

// The pre-hook turns the preparation's result into its own code: 0 and 1 become 0, 2 becomes 56, 3
// becomes 58, and the other results seen here, -1, 4, 9 and 255, become 57. A cluster already
// being upgraded (1) therefore does not hold up the update.
TEST(VMClusterPrepare, ResultsToolsAndThePreHookMapping) {
    const std::string size = std::string(kClusterTool) + " --cluster-size\n";
    const std::string guests = std::string(kGuestTool) + " -S\n";
    // The preparation tools are started without arguments, so their recorded line ends in a space
    // before the line end.
    const std::string systemPrepare = std::string(kSystemPrepare) + " \n";
    const std::string packagePrepare = std::string(kPackagePrepare) + " \n";
    struct Case {
        const char *name;
        std::string version;
        std::vector<FileSpec> files;
        int prepare;
        const char *logged;
        // Used for the direct preparation and again for the pre-hook, which must call the same
        // tools in the same order.
        std::string calls;
        int preHook;
    };
    // The tools not meant to run are given other statuses, so the result tells which one did. With
    // the system's tool exiting 0, the package's 3 and the cluster tool's preparation 9, a result
    // of 0 proves the system's was taken. A preparation that exits 255 returns 255, while one that
    // cannot start or is killed returns 4; for the size query, 255 means an old package and the
    // preparation goes on.
    const Case cases[] = {
        {"compatible: the guests are shut down",
         Version("23527"),
         {ClusterTool(3), GuestTool(), ExitingTool(kSystemPrepare, 2)},
         0,
         "New version OVX is compatible with current cluster",
         guests,
         0},
        {"compatible without the guest tool",
         Version("23527"),
         {ClusterTool(3)},
         0,
         "Failed to exec /var/packages/VirtHost/target/bin/kelocccguest, file not exist",
         "",
         0},
        {"a guest tool that cannot start is reported, not passed on",
         Version("23527"),
         {ExitingTool(kGuestTool, 0, Form::BadInterpreter)},
         0,
         "Failed to shutdown guests before upgrading",
         "",
         0},
        {"already upgrading",
         Version("20000"),
         {ClusterTool(3), GuestTool(), ExitingTool(kSystemPrepare, 2), UpgradingMarker()},
         1,
         "Cluster is already under incompatible upgrading...",
         "",
         0},
        {"version unreadable",
         Version(""),
         {ClusterTool(3)},
         -1,
         "Failed to check compatible version",
         "",
         57},
        {"single host: only the guests are shut down",
         Version("20000"),
         {ClusterTool(1), GuestTool(), ExitingTool(kSystemPrepare, 2)},
         0,
         "New version OVX is incompatible but is in single host mode",
         size + guests,
         0},
        {"size unknown",
         Version("20000"),
         {ClusterTool(0), ExitingTool(kSystemPrepare, 0)},
         -1,
         "Failed to check cluster size",
         size,
         57},
        {"package too old for the size goes on",
         Version("20000"),
         {ClusterTool(255), ExitingTool(kSystemPrepare, 0)},
         0,
         "Old package version, skip check cluster size",
         size + systemPrepare,
         0},
        {"the system's tool before the package's",
         Version("20000"),
         {ClusterTool(3, 0, 9), ExitingTool(kSystemPrepare, 0), ExitingTool(kPackagePrepare, 3)},
         0,
         "CCC upgrade prepare success",
         size + systemPrepare,
         0},
        {"the package's tool before the cluster tool",
         Version("20000"),
         {ClusterTool(3, 0, 9), ExitingTool(kPackagePrepare, 0)},
         0,
         "Cluster has 3 member, need to do upgrade prepare",
         size + packagePrepare,
         0},
        {"the cluster tool's own preparation",
         Version("20000"),
         {ClusterTool(3, 0, 0)},
         0,
         "CCC upgrade prepare success",
         size + std::string(kClusterTool) + " --ovx-upgrade-prepare\n",
         0},
        {"no tool at all",
         Version("20000"),
         {},
         4,
         "Failed to find upgrade prepare binary",
         "",
         57},
        {"refused",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 2)},
         2,
         "CCC upgrade prepare result[2]",
         size + systemPrepare,
         56},
        {"version mismatch",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 3)},
         3,
         "CCC upgrade prepare result[3]",
         size + systemPrepare,
         58},
        {"another result",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 9)},
         9,
         "CCC upgrade prepare result[9]",
         size + systemPrepare,
         57},
        {"forced on a compatible host",
         Version("30000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 2), ForcedMarker()},
         2,
         "New version OVX is INCOMPATIBLE",
         size + systemPrepare,
         56},
        {"cluster tool not executable: the size is unknown",
         Version("20000"),
         {ClusterTool(3, 0, 0, 0, Form::NotExecutable), ExitingTool(kSystemPrepare, 0)},
         -1,
         "Failed to check cluster size",
         "",
         57},
        {"preparation not executable",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 0, Form::NotExecutable)},
         4,
         "CCC upgrade prepare failed",
         size,
         57},
        {"preparation exiting 255 is its result",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 255)},
         255,
         "CCC upgrade prepare result[255]",
         size + systemPrepare,
         57},
        {"preparation with a missing interpreter",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 255, Form::BadInterpreter)},
         4,
         "CCC upgrade prepare failed",
         size,
         57},
        {"preparation killed",
         Version("20000"),
         {ClusterTool(3), ExitingTool(kSystemPrepare, 0, Form::Killed)},
         4,
         "CCC upgrade prepare failed",
         size + systemPrepare,
         57},
    };
    for (const auto &c : cases) {
        Appliance appliance(ClusterHost(c.version, c.files));
        OpResult prepare = RunOp(appliance, "prepare");
        EXPECT_EQ(prepare.out, std::to_string(c.prepare)) << c.name;
        EXPECT_TRUE(
            LoggedFrom(prepare.run, "vm_cluster_prepare.cpp", "CCC host upgrade preparing..."))
            << c.name;
        EXPECT_TRUE(LoggedFrom(prepare.run, "vm_cluster_prepare.cpp", c.logged)) << c.name;
        EXPECT_EQ(prepare.calls, c.calls) << c.name;
        // The hook repeats the whole preparation on the same appliance. The scripts leave nothing
        // behind but their call lines, so the second run meets the same conditions as the first.
        OpResult hook = RunOp(appliance, "pre-hook");
        EXPECT_EQ(hook.out, std::to_string(c.preHook)) << c.name;
        EXPECT_EQ(hook.calls, c.calls) << c.name;
    }
}

// The rollback counts as done once its tool has run to an exit, whatever the status: 3 is logged
// and still gives 0. It gives -1 when the tool is absent, cannot be started or is killed.
TEST(VMClusterPrepare, RollbackAndThePostHook) {
    const std::string rollback = std::string(kClusterTool) + " --ovx-upgrade-prepare-rollback\n";
    struct Case {
        const char *name;
        std::vector<FileSpec> files;
        // Matters to the post-hook alone; the direct rollback does not look at membership and
        // calls the tool on a non-member too.
        bool member;
        int rollback;
        const char *logged;  // by the rollback
        std::string calls;
        int postHook;
    };
    const Case cases[] = {
        {"done",
         {ClusterTool(3, 0, 0, 0)},
         true,
         0,
         "CCC upgrade prepare rollback result[0]",
         rollback,
         0},
        {"done with result 3",
         {ClusterTool(3, 0, 0, 3)},
         true,
         0,
         "CCC upgrade prepare rollback result[3]",
         rollback,
         0},
        {"no cluster tool",
         {},
         true,
         -1,
         "Failed to exec /var/packages/VirtHost/target/bin/keloccctool, file not exist",
         "",
         -1},
        {"cluster tool not executable",
         {ClusterTool(3, 0, 0, 0, Form::NotExecutable)},
         true,
         -1,
         "CCC upgrade prepare rollback failed",
         "",
         -1},
        {"cluster tool killed",
         {ClusterTool(3, 0, 0, 0, Form::Killed)},
         true,
         -1,
         "CCC upgrade prepare rollback failed",
         rollback,
         -1},
        {"not a member: the post-hook leaves the cluster alone",
         {ClusterTool(3, 0, 0, 0)},
         false,
         0,
         "CCC upgrade prepare rollback result[0]",
         rollback,
         0},
    };
    for (const auto &c : cases) {
        Appliance appliance(ClusterHost(Version("20000"), c.files, c.member));
        OpResult direct = RunOp(appliance, "rollback");
        EXPECT_EQ(direct.out, std::to_string(c.rollback)) << c.name;
        EXPECT_TRUE(LoggedFrom(direct.run, "vm_cluster_prepare.cpp", c.logged)) << c.name;
        EXPECT_EQ(direct.calls, c.calls) << c.name;

        OpResult hook = RunOp(appliance, "post-hook");
        EXPECT_EQ(hook.out, std::to_string(c.postHook)) << c.name;
        // For a non-member the hook must return before the tool is started, although the direct
        // rollback above did call it on the same appliance.
        EXPECT_EQ(hook.calls, c.member ? c.calls : "") << c.name;
        // Comparing the two truth values checks both directions: the failure line must appear when
        // the hook fails and must be absent when it succeeds or is skipped.
        EXPECT_EQ(LoggedFrom(hook.run, "vm_cluster_prepare.cpp",
                             "Failed to rollback upgrade prepare, ret: -1"),
                  c.postHook != 0)
            << c.name;
    }
}

TEST(VMClusterPrepare, ThePreHookSkipsNonMembersAndPassiveNodes) {
    // Compared character by character with the logged message, so the spelling has to stay as the
    // updater writes it.
    const std::string passive = "Passvie node for KHA, skip virtualization analyze";
    struct Case {
        const char *name;
        bool member;
        std::vector<FileSpec> files;
        int preHook;
        bool prepared;  // the preparation tool ran
    };
    // The preparation tool refuses with 2, which the hook maps to 56. A result of 0 can then only
    // mean that the preparation was skipped, not that it ran and succeeded.
    const std::vector<FileSpec> refusing = {ClusterTool(3), ExitingTool(kSystemPrepare, 2)};
    // Takes its argument by value and appends the refusing tools, so the shared list stays
    // unchanged for the other cases.
    auto with = [&](std::vector<FileSpec> extra) {
        extra.insert(extra.end(), refusing.begin(), refusing.end());
        return extra;
    };
    // A running pair is recognised by its marker or by the two configuration files together. On
    // such a pair only the active node prepares the cluster. The active marker without a running
    // pair changes nothing: the node prepares as any member would and gets 56.
    const Case cases[] = {
        {"not a member", false, refusing, 0, false},
        {"running pair, marker", true, with({{.path = "/tmp/.ha.running", .content = ""}}), 0,
         false},
        {"running pair, configuration", true,
         with({{.path = "/etc.defaults/keloinfo.conf", .content = "support_ha=\"yes\"\n"},
               {.path = "/etc/keloinfo.conf", .content = "runha=\"yes\"\n"}}),
         0, false},
        {"active node of a running pair", true,
         with({{.path = "/tmp/.ha.running", .content = ""},
               {.path = "/tmp/ha_role_active", .content = ""}}),
         56, true},
        {"pair not running", true, with({{.path = "/tmp/ha_role_active", .content = ""}}), 56,
         true},
    };
    for (const auto &c : cases) {
        Appliance appliance(ClusterHost(Version("20000"), c.files, c.member));
        OpResult hook = RunOp(appliance, "pre-hook");
        EXPECT_EQ(hook.out, std::to_string(c.preHook)) << c.name;
        // A search instead of an exact comparison, because the size query is recorded in the same
        // text.
        EXPECT_EQ(hook.calls.find(kSystemPrepare) != std::string::npos, c.prepared) << c.name;
        // Separates the two reasons for skipping. A non-member is skipped without the passive-node
        // message, so a skipped case must show that message exactly when the host is a member.
        bool passiveNode = c.member && !c.prepared;
        EXPECT_EQ(LoggedFrom(hook.run, "vm_cluster_prepare.cpp", passive), passiveNode) << c.name;
        EXPECT_EQ(hook.run.Logged("CCC host upgrade preparing..."), c.prepared) << c.name;
    }
}

// The membership test runs with root's effective ids even when the caller dropped them, and
// puts the caller's ids back.
TEST(VMClusterPrivilege, TheFileTestsRunAsRoot) {
    std::vector<FileSpec> files = {UpgradingMarker()};
    ApplianceSpec layout = ClusterHost(Version("23527"), files);
    // Leaves the membership file readable to its owner alone, so a process with effective user
    // 65534 cannot read it unless its rights are raised. The layout has to be changed before the
    // appliance is built from it.
    updater_test::FindFile(layout.files, kClusterInfo)->mode = 0600;
    Appliance appliance(layout);
    // Keeps the messages of the authorisation facility in their order and drops the rest, so that
    // the id changes can be compared as one sequence.
    auto authMessages = [](const RunResult &r) {
        std::vector<std::string> texts;
        for (const auto &line : r.syslog) {
            if (line.facility == LOG_AUTHPRIV) {
                texts.push_back(line.message);
            }
        }
        return texts;
    };

    // Already root: nothing changes, nothing is logged.
    RunResult root = appliance.Run({UPDATER_PROBE_BIN, "vm-cluster", "member"});
    // The probe is started directly here, not through RunOp, so its output still carries the line
    // end.
    EXPECT_EQ(root.out, "1\n") << root.err;
    EXPECT_TRUE(authMessages(root).empty()) << authMessages(root)[0];

    struct Case {
        const char *name;
        // "effective" leaves ids through which root can be regained; "all" gives up every one, and
        // raising must then fail.
        const char *mode;
        const char *op;
        // The test's answer, followed by the effective ids and errno as they stand afterwards. The
        // ids must be the caller's 65534 again, and errno must be 0 even where raising was
        // refused.
        const char *out;
        std::vector<std::string> logged;  // at the authorisation facility, after the prefix
    };
    // Raising takes the group first, then the user. Leaving sets user 0 once more, then puts the
    // group back, and the user last, while the rights to change the group are still held. When
    // every id was dropped, the first group change is refused, no further change is tried, and the
    // unreadable membership file gives 0.
    const Case cases[] = {
        {"effective ids dropped",
         "effective",
         "member",
         "1 euid=65534 egid=65534 errno=0\n",
         {"WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
          "WARNING: setresuid(-1, 0, -1)", "WARNING: setresgid(-1, 65534, -1)",
          "WARNING: setresuid(-1, 65534, -1)"}},
        {"every id dropped: the test runs unraised",
         "all",
         "member",
         "0 euid=65534 egid=65534 errno=0\n",
         {"ERROR: setresgid(-1, 0, -1) [Operation not permitted]", "ERROR: ENTERCriticalSection"}},
        {"the upgrading marker alike",
         "effective",
         "upgrading",
         "1 euid=65534 egid=65534 errno=0\n",
         {"WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
          "WARNING: setresuid(-1, 0, -1)", "WARNING: setresgid(-1, 65534, -1)",
          "WARNING: setresuid(-1, 65534, -1)"}},
    };
    for (const auto &c : cases) {
        RunResult r =
            appliance.Run({UPDATER_PROBE_BIN, "vm-cluster-as", c.mode, "65534", "65534", c.op});
        EXPECT_EQ(r.out, c.out) << c.name << r.err;
        std::vector<std::string> texts = authMessages(r);
        // Must be an ASSERT: the loop below indexes both lists with one counter, and a shorter
        // expected list would be read past its end. A mismatch ends the whole test, later cases
        // included.
        ASSERT_EQ(texts.size(), c.logged.size()) << c.name;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(
                updater_test::HasSourcePrefix(texts[i], "privilege_section.cpp", c.logged[i]))
                << c.name << ": " << texts[i];
        }
    }
}

// The update prepares the cluster itself when no high-availability pair runs, and stops in its
// analysis when the preparation refuses.
TEST(VMClusterUpdate, ARefusedPreparationFailsTheAnalysis) {
    ApplianceSpec layout = updater_test::UpdateAppliance();
    // Written without quotes, unlike the file ClusterHost lays; the update must take this form as
    // membership too.
    layout.files.push_back({.path = kClusterInfo, .content = "runccc=yes\n"});
    // Forces the incompatible path, so the outcome does not hang on the build installed by the
    // shared update layout.
    layout.files.push_back(ForcedMarker());
    layout.files.push_back(ClusterTool(3));
    layout.files.push_back(ExitingTool(kSystemPrepare, 2));
    Appliance appliance(layout);
    // The analysis ends before the boot medium: no recorder is needed.
    RunResult r = appliance.Run({updater_test::kUpdaterInRelease});
    // The tool's refusal of 2 reaches the caller as 56, the same code the pre-hook gives for it.
    updater_test::ExpectFailure(r, appliance, 56, "A:-56");
    EXPECT_TRUE(LoggedFrom(r, "update.cpp", "fail to analyze ccc, error = 56"));
    // Comparing the complete text also shows that nothing ran after the refusal, neither a second
    // preparation tool nor a rollback.
    EXPECT_EQ(
        appliance.ReadFileOrEmpty(kCalls),
        Calls({std::string(kClusterTool) + " --cluster-size", std::string(kSystemPrepare) + " "}));
    EXPECT_EQ(r.installFlagWrites, "") << "the boot medium was touched";

    // With a high-availability pair running, the pair's hooks own the cluster: the update
    // leaves it alone and goes on.
    std::string callsBefore = appliance.ReadFileOrEmpty(kCalls);
    // The marker is added to the same appliance, where the tools still refuse and the forced
    // marker still stands. If the update prepared the cluster itself, it would fail with 56 as
    // before, so success shows that it was skipped.
    appliance.WriteFile({.path = "/tmp/.ha.running", .content = ""});
    RunResult paired = updater_test::Update(appliance, {});
    EXPECT_EQ(paired.ExitCode(), 0) << paired.err;
    // This run does not go through RunOp, so the earlier calls are still in the file; unchanged
    // text means no tool was called.
    EXPECT_EQ(appliance.ReadFileOrEmpty(kCalls), callsBefore);
    EXPECT_FALSE(paired.Logged("CCC host upgrade preparing..."));
}

// The hook modes run the cluster's actions as the first entries of their tables: a refused
// preparation stops "-k pre" with its mapped code before any later entry, a failed rollback
// leaves "-k post" with 0 and its lines.
TEST(VMClusterHooks, ThePreHookStopsTheRunAndThePostHookOnlyLogs) {
    struct Case {
        const char *name;
        const char *mode;
        std::vector<FileSpec> tools;
        // The exit status of the updater process itself. In the post mode it is 0 even when the
        // rollback fails.
        int status;
        // Each entry must be found in the log; their order is not checked.
        std::vector<std::string> logged;
    };
    // Build 23722 is above the default record of 23527, so the refusing cases need the forced
    // marker to reach the preparation, and the compatible case goes on to the later entries
    // without it. The failed rollback returns -1 and is reported by the hook runner as err=255,
    // which is -1 cut to eight bits.
    const Case cases[] = {
        {"preparation refused",
         "pre",
         {ForcedMarker(), ClusterTool(3), ExitingTool(kSystemPrepare, 2)},
         56,
         {"upgrade flow is interruptted by hard type pre-hook, err=56"}},
        {"preparation with a version mismatch",
         "pre",
         {ForcedMarker(), ClusterTool(3), ExitingTool(kSystemPrepare, 3)},
         58,
         {"upgrade flow is interruptted by hard type pre-hook, err=58"}},
        {"compatible cluster",
         "pre",
         {ClusterTool(3), GuestTool()},
         0,
         {"execute hook action for version: 23722", "execute hook action for version: 25000"}},
        {"rollback without the cluster tool",
         "post",
         {},
         0,
         {"Failed to rollback upgrade prepare, ret: -1", "post-hook of version 0 failed, err=255"}},
        {"rollback reporting a result",
         "post",
         {ClusterTool(3, 0, 0, 3)},
         0,
         {"CCC upgrade prepare rollback result[3]"}},
    };
    for (const auto &c : cases) {
        // Puts the case's name into each failure message below, so the single expectations need
        // not add it.
        SCOPED_TRACE(c.name);
        // Build 23722: every entry of the pre table applies, so a stop shows in what is missing.
        Appliance appliance(ClusterHost(Version("23722"), c.tools));
        // Starts the updater itself and not the probe, so the hook table and its rule for stopping
        // are exercised together with the cluster's actions.
        RunResult r = appliance.Run({UPDATER_BIN, "-k", c.mode});
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        for (const auto &line : c.logged) {
            EXPECT_TRUE(r.Logged(line)) << line;
        }
        // A non-zero status occurs only for a refused preparation in the pre mode. The later
        // entries log this text when they run, as the compatible case shows for 23722 and 25000,
        // so its absence proves that the run stopped before them.
        if (c.status != 0) {
            EXPECT_FALSE(r.Logged("execute hook action for version"));
        }
    }
}

}  // namespace
