// Device and configuration flags, serial-number readers and GlusterFS roles, run through the
// probe in a simulated appliance: the configuration files, the kernel's files and the marker
// files under "/tmp" are the appliance's.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;

// The tests tell the two keloinfo.conf files apart: support flags are read from this one, while
// the runsystemdr, runha and join_ovx_cms settings come from the live one. A key placed in the
// wrong file counts as absent.
constexpr char kDefaults[] = "/etc.defaults/keloinfo.conf";
constexpr char kLive[] = "/etc/keloinfo.conf";
constexpr char kGluster[] = "/var/packages/GlusterfsMgmt/etc/kelogluster.conf";
// Marks a file that a row leaves out. It is a null pointer, so it is compared as a pointer and
// must not be turned into a std::string.
constexpr const char *kAbsent = nullptr;

// One call is one process. The steps run in order and share whatever that process remembers, while
// a second call on the same appliance starts with empty memory and finds only the files left
// behind.
RunResult Probe(Appliance &appliance, const std::vector<std::string> &steps) {
    std::vector<std::string> argv = {FLAGS_PROBE_BIN};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return appliance.Run(argv);
}

std::string Lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    return text;
}

// How the probe shows count zero bytes.
std::string Zeros(int count) {
    // Each zero byte appears as two characters, a backslash and a 0, so Zeros(2) is four
    // characters long.
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "\\0";
    }
    return text;
}

// The probe's lines without their " code=0xNNNN" parts.
std::string WithoutCodes(std::string text) {
    const std::string mark = " code=0x";
    // Each pass removes the 8 characters of the mark and the 4 digits after it, so "result=0
    // code=0x0900 buffer=" becomes "result=0 buffer=". The search ends because every pass takes
    // one mark away.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.erase(at, mark.size() + 4);
    }
    return text;
}

ApplianceSpec WithFiles(std::vector<FileSpec> files) {
    ApplianceSpec layout;
    layout.files = std::move(files);
    return layout;
}

// The names under "/tmp" after the run, marker files or not.
std::vector<std::string> TmpNames(const Appliance &appliance) {
    std::vector<std::string> names;
    // The names are returned in this order, not sorted, so the expected lists have to follow it.
    for (const char *name : {".dualhead", ".not.dualhead", ".systemdr.running",
                             ".systemdr.not.running", ".ha.running", ".ha.not.running"}) {
        if (appliance.Exists(std::string("/tmp/") + name)) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(ConfKeyIsYes, YesIgnoringAsciiCaseInTheFactoryDefaults) {
    // Quotes and a trailing blank do not spoil a "yes", but the rest must match in full: "yess"
    // and "ye" are both 0. The key "live" exists only in the other file and therefore gives 0.
    Appliance appliance(WithFiles({{.path = kDefaults,
                                    .content = "lower=yes\n"
                                               "upper=YES\n"
                                               "quoted=\"Yes\"\n"
                                               "blank=yes \n"
                                               "longer=yess\n"
                                               "shorter=ye\n"
                                               "no=no\n"
                                               "empty=\n"},
                                   {.path = kLive, .content = "live=yes\n"}}));
    RunResult r =
        Probe(appliance, {"keyisyes:lower", "keyisyes:upper", "keyisyes:quoted", "keyisyes:blank",
                          "keyisyes:longer", "keyisyes:shorter", "keyisyes:no", "keyisyes:empty",
                          "keyisyes:absent", "keyisyes:live", "keyisyes:-null"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"keyisyes:lower 1", "keyisyes:upper 1", "keyisyes:quoted 1",
                            "keyisyes:blank 1", "keyisyes:longer 0", "keyisyes:shorter 0",
                            "keyisyes:no 0", "keyisyes:empty 0", "keyisyes:absent 0",
                            "keyisyes:live 0", "keyisyes:-null 0"}));

    // With no configuration file at all, each of these flags is a plain 0 rather than an error.
    Appliance bare{ApplianceSpec{}};
    r = Probe(bare, {"keyisyes:lower", "usbpod", "raid", "qix"});
    EXPECT_EQ(r.out, Lines({"keyisyes:lower 0", "usbpod 0", "raid 0", "qix 0"}));
}

// The process keeps its first answer; the next process reads the configuration again, and
// nothing is left in "/tmp" for it.
TEST(ConfMemoryCachedFlags, FirstAnswerHoldsForTheProcess) {
    struct Case {
        const char *step;
        const char *key;
        const char *first;  // value before, then "no" in the same process
        int value;
    };
    const Case cases[] = {
        {"usbpod", "usbpod", "YES", 1},
        {"raid", "supportraid", "yes", 1},
        {"qix", "qix_ovx", "yes", 1},
        // Case counts for this one flag.
        {"qix", "qix_ovx", "YES", 0},
        {"usbpod", "usbpod", "no", 0},
    };
    for (const auto &c : cases) {
        const std::string before = std::string(c.key) + "=" + c.first + "\n";
        // Always written to give the opposite answer: "no" after a 1 and "yes" after a 0. A
        // process that read the file again would therefore print a different second line.
        const std::string after = std::string(c.key) + "=" + (c.value == 1 ? "no" : "yes") + "\n";
        Appliance appliance(WithFiles({{.path = kDefaults, .content = before}}));
        RunResult r =
            Probe(appliance, {c.step, std::string("write:") + kDefaults + "=" + after, c.step});
        ASSERT_EQ(r.ExitCode(), 0) << c.step << r.err;
        const std::string line = std::string(c.step) + " " + std::to_string(c.value);
        EXPECT_EQ(r.out, Lines({line, line})) << c.step << " " << c.first;
        // These flags are remembered in memory alone, unlike the dual-head flag, which also leaves
        // a marker for other processes.
        EXPECT_TRUE(TmpNames(appliance).empty()) << c.step;

        r = Probe(appliance, {c.step});
        // A new process sees the rewritten file, so a first answer of 1 becomes 0 and the other
        // way round.
        EXPECT_EQ(r.out, std::string(c.step) + " " + std::to_string(1 - c.value) + "\n")
            << c.step << " " << c.first;
    }
}

// Shared by the tests of the three flags that use markers: the files present before the run, the
// expected answer, and the markers found afterwards in the order of TmpNames.
struct MarkerCase {
    const char *name;
    std::vector<FileSpec> files;
    int value;
    std::vector<std::string> markersAfter;
};

TEST(ConfSupportDualHead, MarkersDecideBeforeTheConfiguration) {
    auto yes = FileSpec{.path = kDefaults, .content = "support_dual_head=yes\n"};
    auto no = FileSpec{.path = kDefaults, .content = "support_dual_head=no\n"};
    // In the first rows the configuration contradicts the marker, so the answer shows which one
    // was used. With both markers present the positive one wins. Without a marker the
    // configuration decides, a missing one meaning 0, and the answer is left behind as a marker.
    const MarkerCase cases[] = {
        {"marker set, configuration no", {{.path = "/tmp/.dualhead"}, no}, 1, {".dualhead"}},
        {"marker not set, configuration yes",
         {{.path = "/tmp/.not.dualhead"}, yes},
         0,
         {".not.dualhead"}},
        {"both markers",
         {{.path = "/tmp/.dualhead"}, {.path = "/tmp/.not.dualhead"}},
         1,
         {".dualhead", ".not.dualhead"}},
        {"marker of any type",
         {{.path = "/tmp/.dualhead", .directory = true}, no},
         1,
         {".dualhead"}},
        {"configuration yes", {yes}, 1, {".dualhead"}},
        {"configuration YES",
         {{.path = kDefaults, .content = "support_dual_head=YES\n"}},
         1,
         {".dualhead"}},
        {"configuration no", {no}, 0, {".not.dualhead"}},
        {"no configuration", {}, 0, {".not.dualhead"}},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithFiles(c.files));
        RunResult r = Probe(appliance, {"dualhead"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "dualhead " + std::to_string(c.value) + "\n") << c.name;
        EXPECT_EQ(TmpNames(appliance), c.markersAfter) << c.name;
    }
}

TEST(ConfSupportDualHead, TheProcessKeepsItsAnswerAndOthersKeepTheMarker) {
    Appliance appliance(WithFiles({{.path = kDefaults, .content = "support_dual_head=yes\n"}}));
    // Between the two questions the marker is reversed, from set to not set. The second answer is
    // still 1, so it comes from the process's memory and not from "/tmp".
    RunResult r = Probe(appliance,
                        {"dualhead", "rm:/tmp/.dualhead", "write:/tmp/.not.dualhead=", "dualhead"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"dualhead 1", "dualhead 1"}));

    // Another program: the marker, not the configuration, answers.
    r = Probe(appliance, {"dualhead"});
    // The configuration still says yes, so the 0 can only come from the marker the previous run
    // wrote.
    EXPECT_EQ(r.out, "dualhead 0\n");
}

TEST(ConfSupportDualHead, AMarkerThatCannotBeWrittenIsLoggedAndTheAnswerStands) {
    Appliance appliance(WithFiles({{.path = kDefaults, .content = "support_dual_head=yes\n"}}));
    // The rotmp step has to come before the question, since the marker is written while answering.
    // The answer is worked out from the configuration and stays 1 even though the marker fails.
    RunResult r = Probe(appliance, {"rotmp", "dualhead"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "dualhead 1\n");
    EXPECT_TRUE(r.Logged("conf_support_dual_head.cpp:", LOG_ERR));
    EXPECT_TRUE(r.Logged(" Failed to touch '/tmp/.dualhead'", LOG_ERR));
}

// A symbolic link planted where a marker goes counts as the marker and is never written
// through.
TEST(ConfMarkers, ALinkInAMarkersPlaceIsNotFollowed) {
    struct Case {
        const char *step;
        const char *marker;
        const char *conf;
        const char *out;
    };
    // Each row is set up to answer 0, which is the case in which the not-running or not-set marker
    // would be written, at the very place the link occupies.
    const Case cases[] = {
        {"dualhead", "/tmp/.not.dualhead", "support_dual_head=no\n", "dualhead 0"},
        {"systemdr", "/tmp/.systemdr.not.running", "", "systemdr 0"},
        {"harunning", "/tmp/.ha.not.running", "", "harunning 0"},
    };
    for (const auto &c : cases) {
        // The target does not exist, so the link dangles. A write that followed it would create
        // "/tmp/victim", and that is how the check below would notice.
        Appliance appliance(WithFiles({{.path = c.marker, .symlinkTarget = "/tmp/victim"},
                                       {.path = kDefaults, .content = c.conf}}));
        RunResult r = Probe(appliance, {c.step});
        ASSERT_EQ(r.ExitCode(), 0) << c.step << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.step;
        EXPECT_FALSE(appliance.Exists("/tmp/victim")) << c.step;
    }
}

TEST(ConfSystemDRRunning, MarkersThenTheLiveConfiguration) {
    auto yes = FileSpec{.path = kLive, .content = "runsystemdr=Yes\n"};
    auto no = FileSpec{.path = kLive, .content = "runsystemdr=no\n"};
    // A marker overrules the opposite configuration, as with the dual-head flag. The setting is
    // read from the live file, so a yes in the factory defaults still gives 0 and leaves the
    // not-running marker.
    const MarkerCase cases[] = {
        {"running marker", {{.path = "/tmp/.systemdr.running"}, no}, 1, {".systemdr.running"}},
        {"not-running marker",
         {{.path = "/tmp/.systemdr.not.running"}, yes},
         0,
         {".systemdr.not.running"}},
        {"configuration yes", {yes}, 1, {".systemdr.running"}},
        {"configuration no", {no}, 0, {".systemdr.not.running"}},
        {"factory defaults do not count",
         {{.path = kDefaults, .content = "runsystemdr=yes\n"}},
         0,
         {".systemdr.not.running"}},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithFiles(c.files));
        RunResult r = Probe(appliance, {"systemdr"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "systemdr " + std::to_string(c.value) + "\n") << c.name;
        EXPECT_EQ(TmpNames(appliance), c.markersAfter) << c.name;
    }
}

TEST(ConfSystemDRRunning, NoMemoryCache) {
    Appliance appliance(WithFiles({{.path = kLive, .content = "runsystemdr=yes\n"}}));
    // Both the marker and the setting have to change between the questions: with the marker left
    // in place it would answer 1 again, and with the setting left at yes so would the
    // configuration. The second answer, 0, shows that nothing was kept in memory.
    RunResult r =
        Probe(appliance, {"systemdr", "rm:/tmp/.systemdr.running",
                          std::string("write:") + kLive + "=runsystemdr=no\n", "systemdr"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"systemdr 1", "systemdr 0"}));
}

TEST(HAIsRunning, TheServiceMarkerThenBothConfigurations) {
    auto supported = FileSpec{.path = kDefaults, .content = "support_ha=yes\n"};
    auto unsupported = FileSpec{.path = kDefaults, .content = "support_ha=no\n"};
    auto on = FileSpec{.path = kLive, .content = "runha=YES\n"};
    auto off = FileSpec{.path = kLive, .content = "runha=no\n"};
    // Without a usable marker, both support_ha and runha must be yes. A 0 worked out this way
    // writes the not-running marker, but a 1 writes nothing. In the directory row the running
    // marker is ignored and, with no configuration, the answer falls to 0.
    const MarkerCase cases[] = {
        {"service marker", {{.path = "/tmp/.ha.running"}}, 1, {".ha.running"}},
        {"not-running marker",
         {{.path = "/tmp/.ha.not.running"}, supported, on},
         0,
         {".ha.not.running"}},
        // Only a regular file counts as the service's marker.
        {"marker that is a directory",
         {{.path = "/tmp/.ha.running", .directory = true}},
         0,
         {".ha.running", ".ha.not.running"}},
        // Switched on: running, but the marker is the service's to write.
        {"supported and switched on", {supported, on}, 1, {}},
        {"supported, switched off", {supported, off}, 0, {".ha.not.running"}},
        {"switched on, not supported", {unsupported, on}, 0, {".ha.not.running"}},
        {"no configuration", {}, 0, {".ha.not.running"}},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithFiles(c.files));
        RunResult r = Probe(appliance, {"harunning"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "harunning " + std::to_string(c.value) + "\n") << c.name;
        EXPECT_EQ(TmpNames(appliance), c.markersAfter) << c.name;
    }
}

// "/tmp" is anyone's to write: a marker counts only as root's own regular file, not through a
// symbolic link.
TEST(HAIsRunning, AMarkerCountsOnlyAsRootsOwnRegularFile) {
    // Any id other than 0 would serve, since the rule is about ownership by root.
    constexpr uid_t kNobody = 65534;
    auto supported = FileSpec{.path = kDefaults, .content = "support_ha=yes\n"};
    auto on = FileSpec{.path = kLive, .content = "runha=yes\n"};
    struct Case {
        const char *name;
        std::vector<FileSpec> files;  // the first is the marker
        uid_t owner;
        int value;
    };
    // The rows come in pairs. Root's not-running marker overrules a configuration that says yes
    // and gives 0, while the same marker owned by someone else is ignored, so the configuration
    // gives 1. A running marker that is ignored gives 0, because no configuration is there to say
    // yes.
    const Case cases[] = {
        {"root's running marker", {{.path = "/tmp/.ha.running"}}, 0, 1},
        {"someone else's running marker", {{.path = "/tmp/.ha.running"}}, kNobody, 0},
        {"running marker a link to root's file",
         {{.path = "/tmp/.ha.running", .symlinkTarget = "/tmp/planted"}, {.path = "/tmp/planted"}},
         0,
         0},
        {"root's not-running marker", {{.path = "/tmp/.ha.not.running"}, supported, on}, 0, 0},
        {"someone else's not-running marker",
         {{.path = "/tmp/.ha.not.running"}, supported, on},
         kNobody,
         1},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithFiles(c.files));
        // Changes the owner of the link itself, not of its target. In the link row the link and
        // its target both belong to root, so the 0 there is due to its being a link and not to its
        // owner. Changing owners needs root.
        ASSERT_EQ(lchown(appliance.HostPath(c.files[0].path).c_str(), c.owner, c.owner), 0)
            << c.name;
        RunResult r = Probe(appliance, {"harunning"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "harunning " + std::to_string(c.value) + "\n") << c.name;
    }
}

TEST(HAIsActiveNode, RunningAndTheActiveRoleFile) {
    struct Case {
        const char *name;
        bool running;
        const char *roleFile;  // "file", "dir" or absent
        int value;
    };
    // Both conditions are needed, and the role file must be a regular file: a directory of that
    // name counts as no role.
    const Case cases[] = {
        {"running, active role", true, "file", 1},
        {"running, no role file", true, kAbsent, 0},
        {"running, role file a directory", true, "dir", 0},
        {"not running, active role", false, "file", 0},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout;
        // The running state is fixed through the marker, so no configuration is needed in these
        // rows.
        layout.files.push_back({.path = c.running ? "/tmp/.ha.running" : "/tmp/.ha.not.running"});
        // The null pointer has to be ruled out first, because the next lines build a std::string
        // from it.
        if (c.roleFile != kAbsent) {
            layout.files.push_back(
                {.path = "/tmp/ha_role_active", .directory = std::string(c.roleFile) == "dir"});
        }
        Appliance appliance(layout);
        RunResult r = Probe(appliance, {"haactive"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "haactive " + std::to_string(c.value) + "\n") << c.name;
    }
}

// Buffers are shown byte by byte: "\0" a zero byte, "." a byte left untouched.
TEST(SerialNumberGet, KernelSerialsFitOrComeBackEmpty) {
    ApplianceSpec layout;
    // The second part of a step chooses the entry, 0 for kelo_serial and 1 for kelo_custom_serial;
    // the third is the buffer's size. "ABCD" needs 5 bytes with its zero byte, the line break
    // being dropped.
    layout.kernel = {{"kelo_serial", "ABCD\n"}, {"kelo_custom_serial", "CUST"}};
    Appliance appliance(layout);
    RunResult r = Probe(
        appliance, {"serial:0:5", "serial:0:4", "serial:0:8", "serial:1:5", "serial:1:4",
                    "serial:2:8", "serial:-1:8", "serial:0:0", "serial:0:-3", "serial:0:null"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // A size of 5 fits exactly, and with 8 the last three bytes stay untouched. With 4 the result
    // is still 0, but the buffer is all zeros and a code is set, so callers must not take 0 alone
    // as proof of a serial. An unknown entry gives -1 without a code, and a bad buffer or size
    // gives -1 with one.
    EXPECT_EQ(r.out, Lines({
                         "serial result=0 code=0x0000 buffer=ABCD\\0",
                         "serial result=0 code=0x0D00 buffer=\\0\\0\\0\\0",
                         "serial result=0 code=0x0000 buffer=ABCD\\0...",
                         "serial result=0 code=0x0000 buffer=CUST\\0",
                         "serial result=0 code=0x0D00 buffer=\\0\\0\\0\\0",
                         "serial result=-1 code=0x0000 buffer=........",
                         "serial result=-1 code=0x0000 buffer=........",
                         "serial result=-1 code=0x0D00 buffer=",
                         "serial result=-1 code=0x0D00 buffer=",
                         "serial result=-1 code=0x0D00 buffer=........",
                     }));
}

TEST(SerialNumberGet, ReadsAtMost35BytesAndDropsOneLineBreak) {
    ApplianceSpec layout;
    // Of the 40 letters 35 are read, so 36 bytes are needed: size 37 leaves one byte untouched,
    // while size 35 is too small and is cleared. "AB" with two line breaks loses one of them and
    // keeps the other as part of the serial.
    layout.kernel = {{"kelo_serial", std::string(40, 'k')}, {"kelo_custom_serial", "AB\n\n"}};
    Appliance appliance(layout);
    RunResult r = Probe(appliance, {"serial:0:37", "serial:0:35", "serial:1:5"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"serial result=0 code=0x0000 buffer=" + std::string(35, 'k') + "\\0.",
                            "serial result=0 code=0x0D00 buffer=" + Zeros(35),
                            "serial result=0 code=0x0000 buffer=AB\\n\\0."}));

    // Without the kernel's entry the call fails with -1, sets no code and leaves the buffer as it
    // was.
    Appliance bare{ApplianceSpec{}};
    r = Probe(bare, {"serial:0:8"});
    EXPECT_EQ(r.out, "serial result=-1 code=0x0000 buffer=........\n");
}

TEST(VirtualSerialGet, ReportsEveryFailure) {
    constexpr char kPath[] = "/usr/kelo/etc/kelodovx/serial";
    struct Case {
        const char *name;
        std::vector<FileSpec> files;
        const char *step;
        const char *out;
        const char *logged;  // or null
    };
    // "VSN-1" takes 6 bytes with its zero byte, so size 8 leaves two untouched and size 5 gives a
    // cleared buffer with result 0, as for the kernel serials. A missing file and a directory in
    // its place both give -1, but with different codes.
    const Case cases[] = {
        {"serial",
         {{.path = kPath, .content = "VSN-1\n"}},
         "virtserial:8",
         "virtserial result=0 code=0x0000 buffer=VSN-1\\0..",
         nullptr},
        {"too small",
         {{.path = kPath, .content = "VSN-1\n"}},
         "virtserial:5",
         "virtserial result=0 code=0x0D00 buffer=\\0\\0\\0\\0\\0",
         nullptr},
        {"missing",
         {},
         "virtserial:8",
         "virtserial result=-1 code=0x0900 buffer=........",
         nullptr},
        {"unreadable",
         {{.path = kPath, .directory = true}},
         "virtserial:8",
         "virtserial result=-1 code=0x0A00 buffer=........",
         nullptr},
        {"no buffer",
         {{.path = kPath, .content = "VSN-1\n"}},
         "virtserial:null",
         "virtserial result=-1 code=0x0D00 buffer=........",
         " Invaild Argument (((void *)0) != szSerial)=[0]"},
        {"no size",
         {{.path = kPath, .content = "VSN-1\n"}},
         "virtserial:0",
         "virtserial result=-1 code=0x0D00 buffer=",
         " Invaild Argument (0 < cbSize)=[0]"},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithFiles(c.files));
        RunResult r = Probe(appliance, {c.step});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.name;
        // Only bad arguments are logged. For the other rows, file failures included, there must be
        // no message of any level.
        if (c.logged != nullptr) {
            EXPECT_TRUE(r.Logged(std::string("virtual_serial_get.cpp:"), LOG_ERR)) << c.name;
            EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << c.name;
        } else {
            EXPECT_TRUE(r.Messages().empty()) << c.name;
        }
    }
}

TEST(DeviceSerialGet, PairThenDualHeadThenKernel) {
    constexpr char kHaConf[] = "/usr/kelo/etc/packages/DualNode/ha.conf";
    // The same in each row, so KSN or KCS in the output means that the lookup went on to the
    // kernel's entries.
    const std::map<std::string, std::string> kernel = {{"kelo_serial", "KSN\n"},
                                                       {"kelo_custom_serial", "KCS\n"}};
    struct Case {
        const char *name;
        std::vector<FileSpec> files;
        const char *serial;
        const char *custom;
    };
    // The pair's configured serials come first. Failing those, a dual-head system answers -1 and
    // leaves the buffer alone instead of using the kernel's serial, although one is present. A
    // running pair without configured serials falls back to the kernel like a plain device.
    const Case cases[] = {
        {"plain device",
         {},
         "devserial result=0 buffer=KSN\\0....",
         "customserial result=0 buffer=KCS\\0...."},
        {"dual head",
         {{.path = "/tmp/.dualhead"}},
         "devserial result=-1 buffer=........",
         "customserial result=-1 buffer=........"},
        // The pair's serial wins even on a dual-head platform.
        {"pair on a dual-head platform",
         {{.path = "/tmp/.dualhead"},
          {.path = "/tmp/.ha.running"},
          {.path = kHaConf, .content = "ha_sn=PAIR\nha_sn_custom=PCS\n"}},
         "devserial result=0 buffer=PAIR\\0...",
         "customserial result=0 buffer=PCS\\0...."},
        {"pair without configured serials",
         {{.path = "/tmp/.ha.running"}},
         "devserial result=0 buffer=KSN\\0....",
         "customserial result=0 buffer=KCS\\0...."},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = WithFiles(c.files);
        layout.kernel = kernel;
        Appliance appliance(layout);
        // Both serials are asked for in one process, and they are expected to take the same path
        // in each row.
        RunResult r = Probe(appliance, {"devserial:8", "customserial:8"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        // The flags read on the way leave their own codes (a configuration file that is
        // absent): only the result and the buffer count here.
        EXPECT_EQ(WithoutCodes(r.out), Lines({c.serial, c.custom})) << c.name;
    }
}

TEST(Gluster, RolesOfAJoinedSystem) {
    struct Case {
        const char *name;
        const char *live;     // "/etc/keloinfo.conf", or absent
        const char *gluster;  // the management configuration, or absent
        std::string out;
    };
    // Written in capitals, so these rows also show that the case of this setting does not matter.
    const char *joined = "join_ovx_cms=YES\n";
    // The role is a set of bits: for role 3, hasrole:4 is 0 because 3 & 4 is 0, and hasrole:6 is 1
    // because 3 & 6 is 2. The plain role comes straight from the management file, while the other
    // answers also need the system to be joined and to have an identity. "glusterid" returns the
    // length with the zero byte, 4 for "g-1", and clears the rest of the 64 bytes; with result 0
    // the buffer stays untouched.
    const Case cases[] = {
        {"storage node", joined, "role=3\ngluster_id=g-1\n",
         Lines({"role 3", "joinedrole 3", "storage 1", "hasrole:4 0", "hasrole:6 1",
                "glusterid result=4 code=0x0000 buffer=g-1" + Zeros(61)})},
        {"role 16 is none", joined, "role=16\ngluster_id=g-1\n",
         Lines({"role 0", "joinedrole 0", "storage 0", "hasrole:4 0", "hasrole:6 0",
                "glusterid result=0 code=0x0000 buffer=" + std::string(64, '.')})},
        {"role 0 is none", joined, "role=0\ngluster_id=g-1\n",
         Lines({"role 0", "joinedrole 0", "storage 0", "hasrole:4 0", "hasrole:6 0",
                "glusterid result=0 code=0x0000 buffer=" + std::string(64, '.')})},
        {"not joined", "join_ovx_cms=no\n", "role=3\ngluster_id=g-1\n",
         Lines({"role 3", "joinedrole 0", "storage 0", "hasrole:4 0", "hasrole:6 0",
                "glusterid result=0 code=0x0000 buffer=" + std::string(64, '.')})},
        {"joined without an identity", joined, "role=3\n",
         Lines({"role 3", "joinedrole 0", "storage 0", "hasrole:4 0", "hasrole:6 0",
                "glusterid result=0 code=0x2000 buffer=" + std::string(64, '.')})},
        {"no management package", joined, kAbsent,
         Lines({"role 0", "joinedrole 0", "storage 0", "hasrole:4 0", "hasrole:6 0",
                "glusterid result=0 code=0x0000 buffer=" + std::string(64, '.')})},
        // A role too long for its buffer is an error, passed on as it is.
        {"unreadable role", joined, "role=123456789\ngluster_id=g-1\n",
         Lines({"role -1", "joinedrole -1", "storage -1", "hasrole:4 -1", "hasrole:6 -1",
                "glusterid result=-1 code=0x0100 buffer=" + std::string(64, '.')})},
    };
    for (const auto &c : cases) {
        std::vector<FileSpec> files;
        if (c.live != kAbsent) {
            files.push_back({.path = kLive, .content = c.live});
        }
        // Leaving this file out stands for a system without the management package, which reads as
        // role 0 and not as an error.
        if (c.gluster != kAbsent) {
            files.push_back({.path = kGluster, .content = c.gluster});
        }
        Appliance appliance(WithFiles(files));
        // The six questions run in one process, so a row's output is compared as a whole, in this
        // order.
        RunResult r = Probe(
            appliance, {"role", "joinedrole", "storage", "hasrole:4", "hasrole:6", "glusterid:64"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(Gluster, BadParametersAreLogged) {
    Appliance appliance(WithFiles({{.path = kLive, .content = "join_ovx_cms=yes\n"},
                                   {.path = kGluster, .content = "role=1\ngluster_id=g-1\n"}}));
    // The identity needs a buffer of at least 64 bytes: 63 is refused here, while 64 is accepted
    // in the test above. The last step is valid and returns 2, the length of "1" with its zero
    // byte, with the rest of the buffer cleared.
    RunResult r = Probe(
        appliance, {"glusterid:63", "glusterid:null", "glusterconf:-null:8", "glusterconf:role:8"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // These refusals give -1 and leave the buffer alone, but set no code, unlike the argument
    // checks of the virtual serial. Only the log tells what went wrong.
    EXPECT_EQ(r.out, Lines({"glusterid result=-1 code=0x0000 buffer=" + std::string(63, '.'),
                            "glusterid result=-1 code=0x0000 buffer=........",
                            "glusterconf result=-1 code=0x0000 buffer=........",
                            "glusterconf result=2 code=0x0000 buffer=1\\0\\0\\0\\0\\0\\0\\0"}));
    std::vector<std::string> errors = r.Messages(LOG_ERR);
    // Three lines for four steps, because the valid one logs nothing. They come in the order of
    // the steps, which the indexes below rely on, and the assertion keeps those indexes within the
    // list.
    ASSERT_EQ(errors.size(), 3u);
    // Only the source file at the start and the text at the end are compared; what stands between
    // them is left open.
    EXPECT_TRUE(errors[0].starts_with("gluster_id_get.cpp:") &&
                errors[0].ends_with(" Bad Parameter"))
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("gluster_id_get.cpp:")) << errors[1];
    EXPECT_TRUE(errors[2].starts_with("gluster_conf_get.cpp:") &&
                errors[2].ends_with(" Bad Parameter"))
        << errors[2];
}

}  // namespace
