// The release's boot-loader script and the BIOS flash, end to end by the real binary in a
// simulated appliance. The flash tool, insmod and rmmod are stand-ins that record their calls
// in one file; no module is ever loaded.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "interruption_fixture.h"
#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;
using updater_test::ExpectFailure;
using updater_test::FindFile;
using updater_test::Points;
using updater_test::Record;
using updater_test::Recording;
using updater_test::Update;
using updater_test::UpdateAppliance;

// Every stand-in appends its line here, so the order of the calls shows.
constexpr char kCalls[] = "/tmp/bios.calls";
constexpr char kBiosDir[] = "/upd";
constexpr char kIsflInstalled[] = "/lib/modules/isfl_drv_x64.ko";
constexpr char kLfddInstalled[] = "/lib/modules/lfdd_drv.ko";
constexpr char kFlashFailed[] = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!";

// The nodes as the flash tool finds them: type, device numbers and permission bits.
constexpr char kNodes[] = "stat -c '%n %F %Hr:%Lr %a' /dev/mem /dev/isfl";
const std::vector<std::string> kNodeLines = {"/dev/mem character special file 1:1 640",
                                             "/dev/isfl character special file 100:0 640"};

const std::vector<std::string> kInsmods = {"insmod /lib/modules/isfl_drv_x64.ko",
                                           "insmod /lib/modules/lfdd_drv.ko"};
const std::vector<std::string> kRmmods = {"rmmod isfl_drv", "rmmod lfdd_drv"};

std::string Recorder(const std::string &name) {
    return "#!/bin/sh\necho \"" + name + " $*\" >> " + kCalls + "\n";
}

// A flash tool that records where and how it ran and what nodes it found, then ends as
// ending says ("exit 5", "kill -KILL $$").
FileSpec FlashTool(const std::string &dir, const std::string &ending) {
    return {.path = dir + "/H2OFFT-Lx64",
            .content = "#!/bin/sh\necho \"flash $(pwd) $*\" >> " + std::string(kCalls) + "\n" +
                       kNodes + " >> " + kCalls + "\n" + ending + "\n",
            .mode = 0755};
}

// A release directory with a BIOS image, the tool's settings, the tool and both module
// pairs, each module file telling its name.
void AddBios(std::vector<FileSpec> &files, const std::string &dir, const std::string &ending) {
    files.push_back({.path = dir + "/bios.ROM", .content = "bios image"});
    files.push_back({.path = dir + "/platform.ini", .content = "[settings]\n"});
    files.push_back(FlashTool(dir, ending));
    for (const char *module :
         {"isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"}) {
        files.push_back({.path = dir + "/" + module, .content = std::string("package ") + module});
    }
}

// "/lib/modules" (absent on the host) and the recording insmod and rmmod ("/sbin" is a link
// to "/usr/sbin").
void AddModuleTools(ApplianceSpec &layout) {
    layout.files.push_back({.path = "/lib/modules", .directory = true});
    layout.files.push_back(
        {.path = "/usr/sbin/insmod", .content = Recorder("insmod"), .mode = 0755});
    layout.files.push_back({.path = "/usr/sbin/rmmod", .content = Recorder("rmmod"), .mode = 0755});
}

ApplianceSpec BiosAppliance(const std::string &ending = "exit 0",
                            const std::string &release = "5.10.55+") {
    ApplianceSpec layout;
    layout.files.push_back({.path = kBiosDir, .directory = true});
    AddBios(layout.files, kBiosDir, ending);
    AddModuleTools(layout);
    if (!release.empty()) {
        layout.kernel["osrelease"] = release + "\n";
    }
    return layout;
}

void Remove(ApplianceSpec &layout, const std::string &path) {
    std::erase_if(layout.files, [&](const FileSpec &file) { return file.path == path; });
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Runs "updater -b /upd" after the shell command before; then records the nodes the run left
// in "/tmp/bios.nodes" (the appliance's "/dev" lasts only as long as the run).
RunResult RunBios(Appliance &appliance, const std::string &before = "") {
    return appliance.Run({"/bin/sh", "-c",
                          before + "\n\"$0\" -b " + kBiosDir + "; rc=$?\n" + kNodes +
                              " > /tmp/bios.nodes 2>/dev/null\nexit $rc",
                          UPDATER_BIN});
}

std::vector<std::string> NodesAfter(const Appliance &appliance) {
    return Lines(appliance.ReadFileOrEmpty("/tmp/bios.nodes"));
}

std::vector<std::string> Calls(const Appliance &appliance) {
    return Lines(appliance.ReadFileOrEmpty(kCalls));
}

std::string FlashLine(const std::string &dir) {
    return "flash " + dir + " bios.ROM -BIOS -ALL -N";
}

// What a flash that ran saw and left: modules loaded before it, nodes in place, both modules
// unloaded after it.
std::vector<std::string> FlashCalls(const std::string &dir) {
    return Concat({kInsmods, {FlashLine(dir)}, kNodeLines, kRmmods});
}

TEST(Bios, TheFlashToolsExitCodeDecides) {
    struct Case {
        const char *name;
        std::string ending;
        int status;
        mode_t mode = 0755;
    };
    const Case cases[] = {
        {"exit 0", "exit 0", 0},
        {"exit 5", "exit 5", 0},
        {"exit 7", "exit 7", 0},
        {"exit 1", "exit 1", 21},
        {"exit 6", "exit 6", 21},
        // Killed mid-flash: a BIOS that may be half written is no success.
        {"killed by a signal", "kill -KILL $$", 21},
        {"cannot be started", "exit 0", 21, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BiosAppliance(c.ending);
        FindFile(layout.files, std::string(kBiosDir) + "/H2OFFT-Lx64")->mode = c.mode;
        Appliance appliance(layout);
        RunResult r = RunBios(appliance);
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_EQ(Calls(appliance),
                  c.mode == 0755 ? FlashCalls(kBiosDir) : Concat({kInsmods, kRmmods}));
        EXPECT_EQ(NodesAfter(appliance), kNodeLines);
        EXPECT_EQ(r.Logged(kFlashFailed), c.status != 0);
        EXPECT_EQ(r.Logged("fail to upgrade BIOS"), c.status != 0);
        EXPECT_TRUE(r.hostCalls.empty());
    }
}

// Every way out before the flash still unloads both modules; nothing after the failing step
// runs.
TEST(Bios, StepsBeforeTheFlashThatStopIt) {
    struct Case {
        const char *name;
        std::vector<std::string> removed;
        bool insmod;
        std::string release;
        int status;
        std::string logged;
        std::vector<std::string> calls;
        std::vector<std::string> nodes;
    };
    const std::string dir = kBiosDir;
    const Case cases[] = {
        {"no BIOS image",
         {dir + "/bios.ROM"},
         true,
         "5.10.55+",
         0,
         // The message's line end does not reach the log.
         "No image provided, skip BIOS updating. System updating sequence continue...",
         kRmmods,
         {}},
        {"no kernel release", {}, true, "", 21, "fail to get architecture type", kRmmods, {}},
        {"settings file missing",
         {dir + "/platform.ini"},
         true,
         "5.10.55+",
         21,
         "Bios upgrade needed file is not exist",
         kRmmods,
         {}},
        {"flash tool missing",
         {dir + "/H2OFFT-Lx64"},
         true,
         "5.10.55+",
         21,
         "Bios upgrade needed file is not exist",
         kRmmods,
         {}},
        {"module of the package missing",
         {dir + "/lfdd_drv.ko"},
         true,
         "5.10.55+",
         21,
         "driver module copy fail",
         kRmmods,
         {}},
        // The appliance's own insmod refuses (and records the call there).
        {"insmod fails", {}, false, "5.10.55+", 21, "insert module failed!", kRmmods, kNodeLines},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BiosAppliance("exit 0", c.release);
        for (const auto &path : c.removed) {
            Remove(layout, path);
        }
        if (!c.insmod) {
            Remove(layout, "/usr/sbin/insmod");
        }
        Appliance appliance(layout);
        RunResult r = RunBios(appliance);
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_TRUE(r.Logged(c.logged)) << c.logged;
        EXPECT_EQ(r.Logged("fail to upgrade BIOS"), c.status != 0);
        EXPECT_EQ(Calls(appliance), c.calls);
        EXPECT_EQ(NodesAfter(appliance), c.nodes);
        std::vector<std::vector<std::string>> hostCalls;
        if (!c.insmod) {
            hostCalls.push_back({"/sbin/insmod", kIsflInstalled});
        }
        EXPECT_EQ(r.hostCalls, hostCalls);
    }
}

// The installed modules are copied from the package only when one is missing, the pair built
// for 3.2.40 on a kernel whose release names it anywhere.
TEST(Bios, ModulesAreInstalledOnlyWhenMissing) {
    struct Case {
        const char *name;
        std::string release;
        std::vector<FileSpec> installed;
        std::string isfl, lfdd;
        bool otherKernelLogged;
    };
    const Case cases[] = {
        {"both installed, on a 3.2.40 kernel",
         "3.2.40",
         {{.path = kIsflInstalled, .content = "installed isfl"},
          {.path = kLfddInstalled, .content = "installed lfdd"}},
         "installed isfl",
         "installed lfdd",
         false},
        {"missing, 3.2.40 inside the release text",
         "kelo-3.2.40-x86_64",
         {},
         "package isfl_drv_x64_3_2_40.ko",
         "package lfdd_drv_3_2_40.ko",
         false},
        {"missing, another kernel",
         "5.10.55+",
         {},
         "package isfl_drv_x64.ko",
         "package lfdd_drv.ko",
         true},
        {"lfdd missing: both copied",
         "5.10.55+",
         {{.path = kIsflInstalled, .content = "installed isfl"}},
         "package isfl_drv_x64.ko",
         "package lfdd_drv.ko",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = BiosAppliance("exit 0", c.release);
        layout.files.insert(layout.files.end(), c.installed.begin(), c.installed.end());
        Appliance appliance(layout);
        RunResult r = RunBios(appliance);
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kIsflInstalled), c.isfl);
        EXPECT_EQ(appliance.ReadFileOrEmpty(kLfddInstalled), c.lfdd);
        EXPECT_EQ(r.Logged("Can't find correct isfl and lfdd driver, insert current isfl and lfdd"),
                  c.otherKernelLogged);
        EXPECT_EQ(Calls(appliance), FlashCalls(kBiosDir));
    }
}

TEST(Bios, DeviceNodesAlreadyPresentAreKept) {
    Appliance appliance(BiosAppliance());
    RunResult r =
        RunBios(appliance, "mknod -m 0600 /dev/mem c 1 1 && mknod -m 0600 /dev/isfl c 100 0");
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(NodesAfter(appliance),
              (std::vector<std::string>{"/dev/mem character special file 1:1 600",
                                        "/dev/isfl character special file 100:0 600"}));
    EXPECT_FALSE(r.Logged("fail to mknod"));
}

// ---- In the update -------------------------------------------------------------------------

constexpr char kReleaseDir[] = "/volume1/upd@te";

// The update with a BIOS and a newer boot loader in the release: a flash that succeeds lets it
// finish with every medium written and the system staged; one that fails ends it with 21 and
// rolls the boot partition back.
TEST(Bios, AFailedFlashRollsTheUpdateBack) {
    struct Case {
        const char *name;
        std::string ending;
        int status;
    };
    for (const Case &c : {Case{"flash done", "exit 7", 0}, Case{"flash failed", "exit 1", 21}}) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        AddBios(layout.volumes[0].files, "upd@te", c.ending);
        AddModuleTools(layout);
        layout.kernel["osrelease"] = "5.10.55+\n";
        updater_test::AddReleaseBootLoader(layout, "4");
        updater_test::SetFactoryPartition(layout, "3");
        updater_test::SetHardware(layout, "OVX1000\n", "25556");
        const std::string archive = updater_test::XzCompressed("the new system");
        updater_test::AddReleaseFile(layout, "hda1.tgz", archive, {});
        Appliance appliance(layout);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(Calls(appliance), FlashCalls(kReleaseDir));
        if (c.status == 0) {
            EXPECT_EQ(r.ExitCode(), 0) << r.err;
            EXPECT_EQ(Record(appliance), "R:0");
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kNewZImage);
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/EFI/boot/KeloBootLoader.efi"),
                      updater_test::kNewBootLoader);
            EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/GRUB_VER"),
                      updater_test::GrubVersionFile("4"));
            EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/KeloUpgrade.tar"), "the new system");
            EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
            updater_test::ExpectBootMediaReleased(r, appliance);
            continue;
        }
        // Nothing staged: the failure came before the staging.
        EXPECT_FALSE(appliance.Exists("/volume1/KeloUpgrade.tar"));
        ExpectFailure(r, appliance, 21, "P:-21");
        EXPECT_TRUE(r.Logged(kFlashFailed));
        EXPECT_TRUE(r.Logged("fail to upgrade BIOS"));
        for (const auto &file : layout.bootPartitions[1].files) {
            if (file.path != "i211Tools.tgz") {
                EXPECT_EQ(appliance.ReadFile("/dev/keloboot2/" + file.path), file.content)
                    << file.path;
            }
        }
    }
}

// ---- The release's boot-loader script -------------------------------------------------------

constexpr char kScriptCalls[] = "/tmp/uboot.calls";

FileSpec Script(const std::string &ending) {
    return {
        .path = "upd@te/uboot_do_upd.sh",
        .content = "echo \"$(pwd) $#:$*\" >> " + std::string(kScriptCalls) + "\n" + ending + "\n"};
}

// Whatever the script reports, the update finishes; only its exit status is logged.
TEST(BootLoaderScript, RunsFromTheReleaseAndNeverStopsTheUpdate) {
    struct Case {
        const char *name;
        bool present;
        std::string ending;
        std::vector<std::string> args;
        std::string call;
        std::string logged;
    };
    const std::string dir = kReleaseDir;
    const Case cases[] = {
        {"absent", false, "", {}, "", "Skip bootloader update, no uboot_do_upd.sh exists"},
        {"exit 0", true, "exit 0", {}, dir + " 0:", ""},
        {"exit 1",
         true,
         "exit 1",
         {},
         dir + " 0:",
         "/bin/sh uboot_do_upd.sh exited with status 1, ignored"},
        {"group update", true, "exit 0", {"-g"}, dir + " 1:-g", ""},
        {"killed",
         true,
         "kill -TERM $$",
         {},
         dir + " 0:",
         "/bin/sh uboot_do_upd.sh ended by signal 15, ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        if (c.present) {
            layout.volumes[0].files.push_back(Script(c.ending));
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, c.args);
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(Record(appliance), "R:0");
        EXPECT_EQ(appliance.ReadFileOrEmpty(kScriptCalls), c.call.empty() ? "" : c.call + "\n");
        std::vector<std::string> stepLines;
        for (const auto &message : r.Messages()) {
            if (message.find("KELORedBootUpdCheckAndApply(") != std::string::npos) {
                stepLines.push_back(message);
            }
        }
        // The step's one line, or none.
        std::vector<std::string> expected;
        for (const auto &message : stepLines) {
            if (!c.logged.empty() && message.ends_with(c.logged)) {
                expected.push_back(message);
            }
        }
        EXPECT_EQ(stepLines.size(), c.logged.empty() ? 0U : 1U);
        EXPECT_EQ(stepLines, expected);
    }
}

// A shell that cannot be started ends the update before the boot partition is touched.
TEST(BootLoaderScript, AShellThatCannotStartEndsTheUpdate) {
    ApplianceSpec layout = UpdateAppliance();
    layout.volumes[0].files.push_back(Script("exit 0"));
    layout.files.push_back({.path = "/tmp/not-a-program", .content = "", .mode = 0644});
    Appliance appliance(layout);
    // The running shell keeps its program; every later start of "/bin/sh" meets a file that
    // cannot be executed.
    RunResult r = Update(appliance, {}, {.before = "mount --bind /tmp/not-a-program /bin/sh"});
    ExpectFailure(r, appliance, 19, "P:-19");
    EXPECT_TRUE(r.Logged(":Execute /bin/sh uboot_do_upd.sh Error"));
    EXPECT_TRUE(r.Logged("fail to check if the uboot update is needed"));
    EXPECT_FALSE(appliance.Exists(kScriptCalls));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kZImage);
}

// ---- Writers that must not be stopped half-way -----------------------------------------------

constexpr char kWriterOut[] = "/tmp/writer.out";
constexpr char kWriterDone[] = "/tmp/writer.done";
constexpr char kWriterPid[] = "/tmp/writer.pid";

// A flash tool or a boot-loader script that writes for a while: its output in four steps with
// short pauses, then its "done" marker. After the first step it runs signal, where $run is
// the updater (its parent). The output starts with what the updater handed it: its blocked
// and ignored signals, read first and by the shell itself (the shell clears its mask once it
// has waited for a program, and while it waits the mask shown is not its own), and whether
// it has a session of its own. It ends with whether the updater was still its parent at its
// end: the children of a dead parent go to the appliance's first process.
std::string SlowWriter(const std::string &signal) {
    return std::string(
               "#!/bin/sh\n"
               "{ while read -r key value; do\n"
               "      case $key in SigBlk: | SigIgn:) echo \"$key $value\" ;; esac\n"
               "  done < /proc/$$/status\n"
               "  if [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]; then echo 'session: own';\n"
               "  else echo \"session: the run's\"; fi; } > ") +
           kWriterOut + "\nrun=$PPID\necho $$ > " + kWriterPid +
           "\n"
           "for step in 1 2 3 4; do\n"
           "    echo \"block $step\" >> " +
           kWriterOut + "\n    if [ $step = 1 ]; then " + (signal.empty() ? ":" : signal) +
           "; fi\n"
           "    sleep 0.05\n"
           "done\n"
           "if [ \"$(cut -d' ' -f4 /proc/$$/stat)\" != 1 ]; then echo 'updater: alive';\n"
           "else echo 'updater: gone'; fi >> " +
           kWriterOut + "\necho done > " + kWriterDone + "\n";
}

std::string WholeOutput(const std::string &updater) {
    return "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\nsession: own\n"
           "block 1\nblock 2\nblock 3\nblock 4\nupdater: " +
           updater + "\n";
}

// A signal to the run's process group, as a terminal sends it to its foreground group. Only
// to a group the updater leads (the test starts it so), which lies inside the appliance.
std::string ToTheRunsGroup(const std::string &signal) {
    return "g=$(cut -d' ' -f5 /proc/$run/stat); [ \"$g\" = \"$run\" ] && kill -" + signal + " -$g";
}

// The updater in a session and process group of its own, with SIGINT at its default action
// (a shell's background job would ignore it); the appliance lasts until the writer is done.
Recording WhileTheWriterRuns(const std::string &killAt = "") {
    return {.via = "setsid env --default-signal=INT",
            .killAt = killAt,
            .after = std::string("for i in $(seq 100); do [ -e ") + kWriterDone +
                     " ] && break; sleep 0.05; done"};
}

// Kills or signals the updater while the writer runs, each case in a fresh appliance that
// layout makes with the writer given: the writer must run to its end with its output
// whole, and the updater end only after it, of the signal it got. Every other child of the
// run still dies with it (OtherChildrenOfTheBiosStepStillDieWithTheRun, and the child guard's
// tests).
void ExpectTheWriterRunsToItsEnd(const std::function<ApplianceSpec(const std::string &)> &layout,
                                 const std::vector<std::string> &args) {
    // The writer's start among the spawn points, from a run that lets it finish.
    std::string writerStart;
    {
        Appliance appliance(layout(SlowWriter("")));
        RunResult r = Update(appliance, args, WhileTheWriterRuns());
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        ASSERT_EQ(appliance.ReadFileOrEmpty(kWriterOut), WholeOutput("alive"));
        std::string pid = appliance.ReadFileOrEmpty(kWriterPid);
        pid = pid.substr(0, pid.find('\n'));
        for (const auto &point : Points(appliance)) {
            if (point.kind == "spawn" && point.detail == pid) {
                writerStart = point.Name();
            }
        }
        ASSERT_FALSE(writerStart.empty()) << "no spawn point of the writer " << pid;
    }
    struct Case {
        const char *name;
        std::string killAt;  // the recorder kills the updater there
        std::string signal;  // what the writer sends after its first step
        int status;          // the updater's wait status as the shell tells it
        std::string updater;
    };
    const Case cases[] = {
        {"SIGKILL right after the writer's fork", writerStart, "", 128 + SIGKILL, "gone"},
        {"SIGKILL while it writes", "", "kill -KILL $run", 128 + SIGKILL, "gone"},
        {"SIGTERM to the updater", "", "kill -TERM $run", 128 + SIGTERM, "alive"},
        {"SIGINT to the run's group (Ctrl-C)", "", ToTheRunsGroup("INT"), 128 + SIGINT, "alive"},
        {"SIGHUP to the run's group (the terminal hangs up)", "", ToTheRunsGroup("HUP"),
         128 + SIGHUP, "alive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(layout(SlowWriter(c.signal)));
        RunResult r = Update(appliance, args, WhileTheWriterRuns(c.killAt));
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_TRUE(appliance.Exists(kWriterDone)) << "the writer was stopped half-way";
        EXPECT_EQ(appliance.ReadFileOrEmpty(kWriterOut), WholeOutput(c.updater));
    }
}

// The BIOS step in -b mode from the release directory, with the flash tool given.
ApplianceSpec ReleaseBios(const std::string &flashTool) {
    ApplianceSpec layout = UpdateAppliance();
    AddBios(layout.volumes[0].files, "upd@te", "exit 0");
    FindFile(layout.volumes[0].files, "upd@te/H2OFFT-Lx64")->content = flashTool;
    AddModuleTools(layout);
    layout.kernel["osrelease"] = "5.10.55+\n";
    return layout;
}

TEST(FirmwareWriter, TheBiosFlashRunsToItsEndWhateverEndsTheUpdater) {
    ExpectTheWriterRunsToItsEnd(ReleaseBios, {"-b", kReleaseDir});
}

TEST(FirmwareWriter, TheBootLoaderScriptRunsToItsEndWhateverEndsTheUpdater) {
    ExpectTheWriterRunsToItsEnd(
        [](const std::string &script) {
            ApplianceSpec layout = UpdateAppliance();
            layout.volumes[0].files.push_back(
                {.path = "upd@te/uboot_do_upd.sh", .content = script});
            return layout;
        },
        {});
}

// A stand-in whose first call kills the updater (its parent) and then writes on, later than
// a child tied to the run could; later calls only record.
std::string Runaway(const std::string &name) {
    return Recorder(name) +
           "[ -e /tmp/runaway.pid ] && exit 0\n"
           "echo $$ > /tmp/runaway.pid\n"
           "kill -KILL $PPID\n"
           "sleep 0.3\n"
           "echo late > /tmp/runaway.late\n";
}

// The writer alone is set free: the module tools the same step runs just before and just
// after it are ordinary children, which die with a killed run.
TEST(FirmwareWriter, OtherChildrenOfTheBiosStepStillDieWithTheRun) {
    struct Case {
        const char *tool;  // in "/usr/sbin"
        bool flashed;
    };
    const Case cases[] = {{"insmod", false}, {"rmmod", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        ApplianceSpec layout = ReleaseBios(SlowWriter(""));
        FindFile(layout.files, std::string("/usr/sbin/") + c.tool)->content = Runaway(c.tool);
        Appliance appliance(layout);
        RunResult r = Update(
            appliance, {"-b", kReleaseDir},
            {.after = "for i in $(seq 40); do [ -d /proc/$(cat /tmp/runaway.pid) ] || break; "
                      "sleep 0.05; done; [ -d /proc/$(cat /tmp/runaway.pid) ] && "
                      "echo alive > /tmp/runaway.state"});
        ASSERT_EQ(r.ExitCode(), 128 + SIGKILL) << "the run was not killed\n" << r.err;
        EXPECT_FALSE(appliance.Exists("/tmp/runaway.state")) << "the child outlived the run";
        EXPECT_FALSE(appliance.Exists("/tmp/runaway.late")) << "a child went on after the run";
        EXPECT_EQ(appliance.Exists(kWriterDone), c.flashed);
    }
}

}  // namespace

// A run killed while the flash tool writes leaves the update record saying a flash was under
// way: the next run says so in the syslog and the update log (whether the BIOS was written is
// the platform's to tell), settles the rest as usual, and no record is left once it is done.
TEST(FirmwareWriter, AFlashCutShortIsReportedByTheNextRun) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // the killed run's and the next run's
        bool recordKeepsRows;           // an update's record also holds the backup's rows
    };
    const Case cases[] = {
        {"the BIOS alone", {"-b", kReleaseDir}, false},
        {"a full update", {}, true},
    };
    const std::string reported =
        "the update of /volume1/kelob@ckup.record was cut short while the BIOS flash was under "
        "way";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(ReleaseBios(SlowWriter("kill -KILL $run")));
        RunResult killed = Update(appliance, c.args, WhileTheWriterRuns());
        ASSERT_EQ(killed.ExitCode(), 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(appliance.Exists(kWriterDone));
        const std::string record = appliance.ReadFileOrEmpty("/volume1/kelob@ckup.record");
        EXPECT_NE(record.find("\nstep bios\n"), std::string::npos) << record;
        EXPECT_EQ(record.find("\nrow ") != std::string::npos, c.recordKeepsRows) << record;
        appliance.WriteDeviceFile(
            "/volume1", {.path = "upd@te/H2OFFT-Lx64", .content = SlowWriter(""), .mode = 0755});
        appliance.Run({"/bin/rm", "-f", kWriterDone});
        RunResult next = Update(appliance, c.args, WhileTheWriterRuns());
        EXPECT_EQ(next.ExitCode(), 0) << next.err;
        EXPECT_TRUE(next.Logged(reported));
        EXPECT_NE(appliance.ReadFileOrEmpty(updater_test::kUpdateLog).find(reported),
                  std::string::npos);
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup.record"));
        EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup"));
    }
}
