/*
 * Runs small shell scripts in simulated appliances and checks what the run reports and what it
 * leaves in the appliance's files. A test fills in an ApplianceSpec, builds an Appliance from it
 * and then calls Run, mostly through Sh, so changes to the layout come before the construction.
 * Files live on from run to run in the same appliance, while semaphores and recorded host calls
 * belong to one run. A sanitizer report or an unreadable mount table comes out of Run as a
 * std::runtime_error, not as an exit code. The last tests fork, to kill an appliance's owner or to
 * change the mounts around the simulator.
 */
#include "appliance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// The shell is the run's own command, so $$ in a script names the process whose status is
// reported. Scripts join their steps with && so that a failed step becomes the exit code.
RunResult Sh(Appliance &appliance, const std::string &script) {
    return appliance.Run({"/bin/sh", "-c", script});
}

TEST(Appliance, LaysOutAnInstalledSystem) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.files.push_back({.path = "/etc.defaults/VERSION", .content = "buildnumber=\"100\"\n"});
    layout.files.push_back(
        {.path = "/sbin/kelotool", .content = "#!/bin/sh\necho tool\n", .mode = 0755});
    // An entry here becomes a file of that name under /proc/sys/kernel, which the script reads
    // back.
    layout.kernel["kelo_hw_version"] = "KS-100\n";
    layout.bootPartitions[1].files.push_back({.path = "zImage", .content = "kernel"});
    Appliance appliance(layout);
    RunResult r =
        Sh(appliance,
           "cat /etc.defaults/VERSION /proc/sys/kernel/kelo_hw_version && "
           "/sbin/kelotool && ls /bin/sh && hostname && "
           "test -b /dev/keloboot1 && test -b /dev/keloboot2 && test -b /dev/sda && "
           "test -b /dev/sda1 && test -d /initrd && echo $$");  // pid 1 is the appliance's init
    // Checked first because a step that fails cuts the output short; r.err then tells which one it
    // was.
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "buildnumber=\"100\"\nKS-100\ntool\n/bin/sh\nkelosim\n2\n");
    // The text covers device, mount point and type in the mount table's order and stops before the
    // options, which may vary.
    EXPECT_NE(r.mountsAfter.find("/dev/md2 /volume1 ext4 "), std::string::npos) << r.mountsAfter;
}

TEST(Appliance, BootPartitionsMountWithTheirFileSystems) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    // Index 1 is the partition seen as /dev/keloboot2, as the script shows by reading this file
    // from it.
    layout.bootPartitions[1].files.push_back({.path = "zImage", .content = "kernel"});
    Appliance appliance(layout);
    // The second partition is mounted with its type given, the first without, so mount has to
    // recognise that file system by itself.
    RunResult r = Sh(appliance,
                     "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/keloboot2 /tmp/bootmnt && "
                     "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && "
                     "umount /tmp/bootmnt && mount /dev/keloboot1 /tmp/bootmnt && "
                     "echo f > /tmp/bootmnt/FACTORY && umount /tmp/bootmnt");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "kernel");
    // A path below the device's name reads the partition's own files, although the script has
    // already unmounted it.
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/rd.gz"), "new\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/FACTORY"), "f\n");
    EXPECT_EQ(r.mountsAfter.find("/tmp/bootmnt"), std::string::npos);
}

TEST(Appliance, KeepsEveryWriteAwayFromTheHost) {
    Appliance appliance(ApplianceSpec::Standard());
    // One write goes through /var/run and is looked for under /run below, so the link between the
    // two has to hold in the appliance.
    RunResult r = Sh(appliance,
                     "echo p > /tmp/kelosim-probe && echo l > /var/log/kelosim-probe && "
                     "mkdir -p /etc.defaults && echo e > /etc.defaults/kelosim-probe && "
                     "echo r > /var/run/kelosim-probe && echo v > /volume1/kelosim-probe");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    for (const char *path :
         {"/tmp/kelosim-probe", "/var/log/kelosim-probe", "/etc.defaults/kelosim-probe",
          "/run/kelosim-probe", "/volume1/kelosim-probe"}) {
        // The pair belongs together: the first check looks at the host, the second shows that the
        // write did happen, in the appliance.
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        EXPECT_TRUE(appliance.Exists(path)) << path;
    }
    EXPECT_EQ(appliance.ReadFileOrEmpty("/var/log/kelosim-probe"), "l\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/run/kelosim-probe"), "r\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/kelosim-probe"), "v\n");
}

TEST(Appliance, CapturesSyslogWithPriority) {
    Appliance appliance(ApplianceSpec::Standard());
    RunResult r = Sh(appliance, "logger -p user.err 'first line' && logger -p user.debug second");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    ASSERT_EQ(r.syslog.size(), 2u);
    // The severity comes without the facility: user.err is sent as 1 * 8 + 3 = 11, and 3, LOG_ERR,
    // is what remains.
    EXPECT_EQ(r.syslog[0].severity, LOG_ERR);
    EXPECT_EQ(r.syslog[0].message, "first line");
    EXPECT_EQ(r.syslog[1].severity, LOG_DEBUG);
    EXPECT_EQ(r.syslog[1].message, "second");
}

TEST(Appliance, StateSurvivesBetweenRunsButSemaphoresDoNot) {
    Appliance appliance(ApplianceSpec::Standard());
    // The script leaves three kinds of state: a file on the volume, one in /tmp and a System V
    // semaphore set, which is no file and would otherwise last until it is removed.
    RunResult first = Sh(appliance, "echo 1 > /volume1/count && echo t > /tmp/t && ipcmk -S 1");
    ASSERT_EQ(first.ExitCode(), 0) << first.err;
    EXPECT_EQ(first.semaphoresAfter.size(), 1u);
    RunResult second = Sh(appliance, "cat /volume1/count /tmp/t");
    EXPECT_EQ(second.out, "1\nt\n");
    // This run makes no set of its own, so an empty list means that the first run's set is gone.
    EXPECT_TRUE(second.semaphoresAfter.empty());
}

TEST(Appliance, NetworkInstallHasNoInitrd) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    // The standard layout does have /initrd, as the first test checks, so this flag alone accounts
    // for its absence.
    layout.initrd = false;
    Appliance appliance(layout);
    EXPECT_EQ(Sh(appliance, "test ! -e /initrd").ExitCode(), 0);
}

TEST(Appliance, ReportsSignalsAndTimeouts) {
    Appliance appliance(ApplianceSpec::Standard());
    // The shell kills itself, so the signal ends the run's own command and not a child whose death
    // the shell would turn into an exit code.
    RunResult killed = Sh(appliance, "kill -9 $$");
    EXPECT_TRUE(WIFSIGNALED(killed.waitStatus));
    // A command ended by a signal has no exit code; -1 keeps it apart from success.
    EXPECT_EQ(killed.ExitCode(), -1);
    RunResult slow = appliance.Run({"/bin/sleep", "30"}, {.timeout = std::chrono::seconds(1)});
    EXPECT_TRUE(slow.timedOut);
}

TEST(Appliance, ReleasesItsLoopDevices) {
    std::vector<std::string> images;
    {
        // The inner scope destroys the appliance before the loop devices are looked at. The image
        // paths are collected while it still exists.
        Appliance appliance(ApplianceSpec::Standard());
        ASSERT_EQ(Sh(appliance, "true").ExitCode(), 0);
        for (const auto &entry :
             std::filesystem::directory_iterator(appliance.WorkDir() + "/images")) {
            images.push_back(entry.path().string());
        }
    }
    // Without an image the loops below would compare nothing and pass.
    ASSERT_FALSE(images.empty());
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block")) {
        // A block device that is not a loop device lacks this file; the name then stays empty and
        // matches no image.
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string file;
        std::getline(backing, file);
        for (const auto &image : images) {
            // Only the start is compared, since the kernel adds " (deleted)" to the name of a
            // backing file that has been removed.
            EXPECT_NE(file.rfind(image, 0), 0u) << entry.path() << " still holds " << image;
        }
    }
}

TEST(Appliance, HoldsAFileLockForAnotherCommand) {
    Appliance appliance(ApplianceSpec::Standard());
    // simhold takes the lock and then runs what follows "--", whose status becomes the run's.
    // flock -n gives 1 when the lock is taken; had it got the lock, "true" would have given 0.
    RunResult r = appliance.Run({SIMHOLD_BIN, "flock", "/tmp/lockfile", "--", "/usr/bin/flock",
                                 "-n", "/tmp/lockfile", "true"});
    EXPECT_EQ(r.ExitCode(), 1) << "flock -n must fail while simhold holds the lock";
}

}  // namespace

namespace {

TEST(Appliance, CountsInstallFlagWritesAsTheKernelWould) {
    Appliance appliance(ApplianceSpec::Standard());
    // printf adds no newline, so the recorded writes are the bare digits.
    RunResult r = Sh(appliance,
                     "printf 1 > /proc/sys/kernel/kelo_install_flag && "
                     "printf 1 > /proc/sys/kernel/kelo_install_flag && "
                     "printf 0 > /proc/sys/kernel/kelo_install_flag");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.installFlagWrites, "110");
    // A 1 counts up and a 0 counts down: 1, 2, then back to 1. The count is kept between runs, so
    // one more 0 in the next run brings it to 0.
    EXPECT_EQ(appliance.InstallFlagCount(), 1);
    Sh(appliance, "printf 0 > /proc/sys/kernel/kelo_install_flag");
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
}

TEST(Appliance, ChecksumToolStandInPrintsCrcSizeAndName) {
    Appliance appliance(ApplianceSpec::Standard());
    // The file holds nine bytes without a newline, and the cd makes the printed name the bare "f".
    RunResult r = Sh(appliance, "cd /tmp && printf 123456789 > f && /usr/bin/cksum -o 3 f");
    // 0xCBF43926 is the CRC-32 check value of "123456789".
    EXPECT_EQ(r.out, "3421780262 9 f\n");
    EXPECT_NE(Sh(appliance, "/usr/bin/cksum /tmp/f").ExitCode(), 0);
}

}  // namespace

namespace {

// Sets an environment variable for one scope, as the test command sets the sanitizer options.
class ScopedEnv {
  public:
    // The name is kept as a pointer, so it must outlive the object, as a string literal does. The
    // old value is copied, because setenv may invalidate what getenv returned.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name)) {
            old_ = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    // Empty means the variable did not exist, which differs from one that was set to an empty
    // string.
    std::optional<std::string> old_;
};

TEST(Appliance, SanitizerReportsGoToTheSimulatorKeepingTheTestOptions) {
    // Declared before the appliance, so the options are in place when it is built and are restored
    // after it is gone.
    ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1");
    ScopedEnv ubsan("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1");
    Appliance appliance(ApplianceSpec::Standard());
    RunResult r = Sh(appliance, "echo \"$ASAN_OPTIONS\" && echo \"$UBSAN_OPTIONS\"");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // The simulator adds its log_path behind the options already there, joined with a colon, and
    // leaves those as they were.
    EXPECT_EQ(r.out,
              "detect_leaks=1:abort_on_error=1:log_path=/dev/.kelosim/sanitizer\n"
              "print_stacktrace=1:halt_on_error=1:log_path=/dev/.kelosim/sanitizer\n");
}

// A report fails the run even when the command itself exits 0: the report is written where
// the options point, as a sanitized program would.
TEST(Appliance, ASanitizerReportFailsTheRun) {
    struct Case {
        const char *name;
        const char *variable;
        const char *report;
    } cases[] = {
        {"leak", "ASAN_OPTIONS", "ERROR: LeakSanitizer: detected memory leaks"},
        {"undefined", "UBSAN_OPTIONS", "runtime error: signed integer overflow"},
    };
    Appliance appliance(ApplianceSpec::Standard());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell cuts everything up to "log_path=" from the variable, which leaves
        // /dev/.kelosim/sanitizer, and adds a dot and its process id, the name the sanitizer
        // runtime would give its report.
        std::string script = std::string("printf '%s\\n' '") + c.report + "' > \"${" + c.variable +
                             "##*log_path=}.$$\"";
        try {
            Sh(appliance, script);
            // Reached only when Run returned normally, although a report was written.
            ADD_FAILURE() << "the run passed over a sanitizer report";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.report), std::string::npos) << e.what();
        }
        // The report belonged to that run: the next one starts clean.
        EXPECT_EQ(Sh(appliance, "true").ExitCode(), 0);
    }
}

#ifdef SIM_LEAKY_BIN
// The real thing in the sanitizer build: a program that leaks, run in an appliance.
TEST(Appliance, ALeakInAnApplianceFailsTheRun) {
    ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1");
    Appliance appliance(ApplianceSpec::Standard());
    try {
        // Run should throw here; the result is kept for the failure message alone.
        RunResult r = appliance.Run({SIM_LEAKY_BIN});
        ADD_FAILURE() << "the leak passed, exit " << r.ExitCode() << ": " << r.err;
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("LeakSanitizer"), std::string::npos) << e.what();
    }
}
#endif

}  // namespace

namespace {

TEST(Appliance, HasOnlyALoopbackNetworkThatIsUp) {
    Appliance appliance(ApplianceSpec::Standard());
    // bash connects a UDP socket for /dev/udp: that fails while lo is down.
    RunResult r = appliance.Run({"/bin/bash", "-c",
                                 "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' && "
                                 "exec 3<>/dev/udp/127.0.0.1/9 && echo connected"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // The first two lines of /proc/net/dev are headings, so tail starts at the third, and what
    // remains is one interface name. Connecting a UDP socket sends nothing, so no listener is
    // needed on the port.
    EXPECT_EQ(r.out, "lo\nconnected\n");
}

TEST(Appliance, ProcSysIsReadOnlyButTheSimulatedKernelFolder) {
    struct Case {
        const char *file;
        bool writable;
    } cases[] = {
        {"/proc/sys/vm/drop_caches", false},
        {"/proc/sys/kernel/kelo_probe", true},
    };
    ApplianceSpec layout = ApplianceSpec::Standard();
    // The file exists only because the layout names it, so the write meets an existing entry.
    layout.kernel["kelo_probe"] = "0\n";
    Appliance appliance(layout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = Sh(appliance, std::string("echo 1 > ") + c.file);
        // A refused redirection gives echo a nonzero status, so the exit code alone tells whether
        // the file could be written.
        EXPECT_EQ(r.ExitCode() == 0, c.writable) << r.err;
    }
    EXPECT_EQ(appliance.ReadFileOrEmpty("/proc/sys/kernel/kelo_probe"), "1\n");
}

TEST(Appliance, ToolsActingOnTheHostKernelOrPowerAreRecordedAndRefused) {
    const std::vector<std::vector<std::string>> calls = {
        {"/sbin/insmod", "x.ko", "opt=a b"},
        {"/sbin/rmmod", "x"},
        {"/sbin/modprobe", "-r", "x"},
        {"reboot"},
        {"poweroff", "-f"},
        {"/sbin/hwclock", "--systohc"},
    };
    std::string script;
    for (const auto &call : calls) {
        for (const auto &arg : call) {
            // The quotes keep "opt=a b" one argument. The first call becomes '/sbin/insmod' 'x.ko'
            // 'opt=a b' ; echo $?; and so prints its own status without stopping the calls after
            // it.
            script += "'" + arg + "' ";
        }
        script += "; echo $?; ";
    }
    Appliance appliance(ApplianceSpec::Standard());
    RunResult r = Sh(appliance, script);
    EXPECT_EQ(r.out, "1\n1\n1\n1\n1\n1\n");
    // The records hold the arguments as they were given: split at the same places, and "reboot"
    // without a directory.
    EXPECT_EQ(r.hostCalls, calls);
    EXPECT_NE(r.err.find("kelosim: /sbin/insmod acts on the host's kernel or power"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(Sh(appliance, "true").hostCalls.empty()) << "records belong to their run";
}

TEST(Appliance, AFileTheLayoutLaysTakesTheStandInsPlace) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.files.push_back(
        {.path = "/sbin/insmod", .content = "#!/bin/sh\necho loaded \"$1\"\n", .mode = 0755});
    // On the host "/sbin/reboot" is a link to systemctl: the link is replaced, not systemctl.
    layout.files.push_back(
        {.path = "/sbin/reboot", .content = "#!/bin/sh\necho rebooting\n", .mode = 0755});
    Appliance appliance(layout);
    // insmod and reboot have to succeed for the chain to go on. systemctl still answers with its
    // real version text, which shows that the file behind the link was not overwritten.
    RunResult r = Sh(appliance,
                     "/sbin/insmod x.ko && reboot && /bin/systemctl --version | grep -c systemd && "
                     "/sbin/rmmod x");
    EXPECT_EQ(r.out, "loaded x.ko\nrebooting\n1\n");
    EXPECT_NE(r.ExitCode(), 0);
    EXPECT_EQ(r.hostCalls, (std::vector<std::vector<std::string>>{{"/sbin/rmmod", "x"}}));
}

}  // namespace

namespace {

// Scripts around the kelosim command (the demo, the fuzz stage) see the command's own status.
TEST(KelosimCommand, ExitsWithTheCommandsStatus) {
    // A death by signal is reported as a shell would, 128 plus the signal number: 143 for SIGTERM
    // and 137 for SIGKILL.
    struct Case {
        const char *name;
        const char *script;
        const char *mode;
        int status;
    } cases[] = {
        {"success", "exit 0", "--quiet", 0},
        {"exit code", "exit 3", "--quiet", 3},
        {"exit code, full report", "exit 3", "", 3},
        {"terminated", "kill -TERM $$", "--quiet", 128 + SIGTERM},
        {"killed, full report", "kill -KILL $$", "", 128 + SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The single quotes keep $$ from the outer shell, so the inner one kills itself. An empty
        // mode leaves just extra spaces, not an empty argument.
        std::string command = std::string(KELOSIM_BIN) + " " + c.mode + " -- /bin/sh -c '" +
                              c.script + "' >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

}  // namespace

namespace {

TEST(Appliance, AMountTableThatCannotBeReadFailsTheRun) {
    Appliance appliance(ApplianceSpec::Standard());
    try {
        // The script succeeds but takes /proc away, and with it the mount table. Were that read as
        // an empty table, a check that something is not mounted would pass for the wrong reason.
        RunResult r = Sh(appliance, "umount -l /proc");
        ADD_FAILURE() << "passed with the mount table \"" << r.mountsAfter << "\"; " << r.err;
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("mount table"), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {

TEST(Appliance, AKilledTestsWorkDirectoryGoesAtTheNextStart) {
    std::filesystem::create_directories(kelosim::BuildDir() + "/sim-work");
    std::string base = kelosim::BuildDir() + "/sim-work/sweep-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    // Declared before the appliances, so it removes the base after they are gone, and also when an
    // ASSERT leaves the test early.
    struct RemoveAtEnd {
        std::string dir;
        ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
    } removeBase{base};
    // Gives the test a work area of its own, so the sweep it provokes does not meet the
    // directories of other tests.
    ScopedEnv workdir("KELOSIM_WORKDIR", base.c_str());

    // A test killed outright while its appliance exists.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t test = fork();
    if (test == 0) {
        Appliance appliance{ApplianceSpec{}};
        std::string dir = appliance.WorkDir() + "\n";
        if (write(pipeFds[1], dir.data(), dir.size()) < 0) {
            _exit(1);
        }
        // Keeps the appliance alive until the kill. SIGKILL cannot be caught, so the destructor
        // does not run and the work directory stays behind.
        pause();
        _exit(0);
    }
    // With this end left open, the read below would wait forever if the child died before writing.
    close(pipeFds[1]);
    char buf[4096] = {};
    ssize_t n = read(pipeFds[0], buf, sizeof buf - 1);
    close(pipeFds[0]);
    kill(test, SIGKILL);
    // After the wait the process is gone for good, not a zombie that could still look like a
    // living owner.
    waitpid(test, nullptr, 0);
    // At least one character and the newline; this also catches a failed read (-1) and a child
    // that wrote nothing (0).
    ASSERT_GT(n, 1);
    std::string killed(buf, static_cast<std::size_t>(n - 1));
    ASSERT_TRUE(std::filesystem::is_directory(killed)) << killed;

    // What must stay: a live appliance's, a kept one, a directory kelosim did not make.
    Appliance live{ApplianceSpec{}};
    // This one has the prefix of a work directory but holds a file named "kept", while "notes"
    // lacks the prefix. Both are made after the live appliance, so the next start is the first to
    // meet them.
    std::filesystem::create_directories(base + "/kelosim-kept");
    std::ofstream(base + "/kelosim-kept/kept").put('\n');
    std::filesystem::create_directories(base + "/notes");

    // Building an appliance is what clears the leftovers; nothing has to be run in it.
    Appliance next{ApplianceSpec{}};
    EXPECT_FALSE(std::filesystem::exists(killed));
    for (const std::string &dir :
         {live.WorkDir(), next.WorkDir(), base + "/kelosim-kept", base + "/notes"}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    }
}

}  // namespace

namespace {

// Runs fn in a child with a mount namespace of its own (what it mounts stays there) and
// returns the message of what fn threw, or "" when it threw nothing.
template <typename Fn>
std::string MessageInOwnMountNamespace(Fn fn) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    // The namespace change happens in the child, so the test process keeps its own mounts.
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string message;
        // A new namespace may still share mount events with the old one; making the whole tree
        // private stops the child's mounts from reaching the host.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = "cannot make a mount namespace";
        } else {
            try {
                fn();
            } catch (const std::exception &e) {
                message = e.what();
            }
        }
        // Leaves without the test program's exit handlers, which belong to the parent. An empty
        // message writes nothing, and the parent then reads just the end of the pipe.
        _exit(write(pipeFds[1], message.data(), message.size()) < 0 ? 1 : 0);
    }
    close(pipeFds[1]);
    std::string message;
    char buf[4096];
    ssize_t n;
    // Reads until the child's end closes, and only then waits for the child, so a long message
    // cannot leave the child stuck on a full pipe.
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
        message.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return message;
}

TEST(Appliance, WithoutLoopControlTheMessageSaysSo) {
    std::string message = MessageInOwnMountNamespace([] {
        // A "/dev" like a machine's without the loop module: what the host tools use, no loop.
        if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            throw std::runtime_error("cannot hide /dev");
        }
        std::filesystem::create_directories("/dev/shm");
        // The numbers are the minors of these devices under major 1, the kernel's memory devices.
        for (auto [name, minor] : {std::pair{"null", 3}, {"zero", 5}, {"urandom", 9}}) {
            std::string node = std::string("/dev/") + name;
            if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
                throw std::runtime_error("cannot make " + node);
            }
        }
        Appliance appliance(ApplianceSpec::Standard());
    });
    EXPECT_NE(message.find("no /dev/loop-control"), std::string::npos) << message;
    // A missing device must not be blamed on missing rights, which would send the reader the wrong
    // way.
    EXPECT_EQ(message.find("needs root"), std::string::npos) << message;
}

TEST(Appliance, AWorkDirectoryOnOverlayfsIsNamedWithTheWayOut) {
    std::filesystem::create_directories(kelosim::BuildDir() + "/sim-work");
    std::string base = kelosim::BuildDir() + "/sim-work/overlay-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    for (const char *dir : {"/lower", "/upper", "/work", "/merged"}) {
        std::filesystem::create_directories(base + dir);
    }
    std::string message = MessageInOwnMountNamespace([&] {
        std::string options =
            "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (mount("overlay", (base + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
            throw std::runtime_error("cannot mount the overlay");
        }
        // Set in the child alone, so the test's own environment needs no restoring.
        setenv("KELOSIM_WORKDIR", (base + "/merged").c_str(), 1);
        Appliance appliance(ApplianceSpec{});
    });
    // The overlay was mounted in the child's namespace and went with it, so here the base is an
    // ordinary directory tree.
    std::filesystem::remove_all(base);
    EXPECT_NE(message.find("lies on an overlay file system"), std::string::npos) << message;
    EXPECT_NE(message.find("KELOSIM_WORKDIR"), std::string::npos) << message;
}

}  // namespace
