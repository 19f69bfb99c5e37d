// Real failed runs of the updater in the simulated appliance, each explained as on a running
// appliance (the command inside it, reading the appliance's own files and mounting the boot
// partition read-only) and from the files a customer would send (given by flags).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "failure_explanation.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr char kRecordPath[] = "/volume1/kelob@ckup.record";
using namespace updater_test;

std::string Timeless(const std::string &text) {
    return std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "TIME");
}

// A command on the host: its standard output, and its exit status in *status.
std::string Command(const std::vector<std::string> &argv, int *status) {
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args;
        for (const auto &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int wait = 0;
    EXPECT_EQ(waitpid(child, &wait, 0), child);
    *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return text;
}

// The syslog as a daemon writes it, from what the run logged.
std::string SyslogFile(const RunResult &r) {
    std::string text;
    for (const auto &line : r.syslog) {
        text += "Dec 13 22:09:07 kelo " + line.ident + "[4242]: " + line.message + "\n";
    }
    // Another program's line among them is not the updater's.
    return "Dec 13 22:09:06 kelo kernel: loop0: detected capacity change\n" + text;
}

// The explanation inside the appliance, with the appliance's own syslog file; the start time
// of the run replaced by TIME.
std::string ExplainInside(Appliance &appliance, const RunResult &run, int *status = nullptr) {
    appliance.WriteFile({.path = "/var/log/messages", .content = SyslogFile(run)});
    RunResult r = appliance.Run({KELOEXPLAIN_BIN});
    EXPECT_TRUE(r.Exited()) << r.err;
    EXPECT_EQ(r.err, "");
    if (status != nullptr) {
        *status = r.ExitCode();
    }
    // The private mount point is gone again.
    EXPECT_EQ(r.mountsAfter.find("/run/keloexplain"), std::string::npos) << r.mountsAfter;
    return Timeless(r.out);
}

// The files a customer sends, copied out of the appliance into a private directory.
class SentFiles {
  public:
    SentFiles(const Appliance &appliance, const RunResult &run) {
        char dir[] = "/tmp/explain-test-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ / "keloupdate.log") << appliance.ReadFileOrEmpty(kUpdateLog);
        std::ofstream(dir_ / "messages") << SyslogFile(run);
        std::ofstream(dir_ / "update.progress") << appliance.ReadFileOrEmpty(kProgress);
        std::ofstream(dir_ / "update.message") << appliance.ReadFileOrEmpty("/tmp/update.message");
        std::error_code ec;
        fs::copy(appliance.HostPath("/dev/keloboot2/."), dir_ / "boot", fs::copy_options::recursive,
                 ec);
        if (appliance.Exists("/volume1/kelob@ckup")) {
            fs::copy(appliance.HostPath("/volume1/kelob@ckup"), dir_ / "kelob@ckup",
                     fs::copy_options::recursive, ec);
        }
        EXPECT_FALSE(ec) << ec.message();
        if (appliance.Exists(kRecordPath)) {
            std::ofstream(dir_ / "kelob@ckup.record") << appliance.ReadFileOrEmpty(kRecordPath);
        }
    }
    ~SentFiles() { fs::remove_all(dir_); }
    SentFiles(const SentFiles &) = delete;
    SentFiles &operator=(const SentFiles &) = delete;

    // The explanation from these files, by the command; TIME for the run's start.
    std::string Explain(int *status) const {
        return Timeless(
            Command({KELOEXPLAIN_BIN, "--log", Path("keloupdate.log"), "--syslog", Path("messages"),
                     "--progress", Path("update.progress"), "--message", Path("update.message"),
                     "--boot", Path("boot"), "--backup", Path("kelob@ckup"), "--record",
                     Path("kelob@ckup.record"), "--volume", "/volume1"},
                    status));
    }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

// Both ways of reading a run give the same explanation, but for the path the backup was read
// from; the command says the run did not succeed.
void ExpectExplained(Appliance &appliance, const RunResult &run, const std::string &expected) {
    int status = -1;
    EXPECT_EQ(ExplainInside(appliance, run, &status), expected);
    EXPECT_EQ(status, 1);
    SentFiles sent(appliance, run);
    std::string fromFiles = sent.Explain(&status);
    EXPECT_EQ(status, 1);
    // The paths the files were read from, as on the appliance.
    for (const char *name : {"kelob@ckup.record", "kelob@ckup"}) {
        const std::string path = sent.Path(name);
        for (std::size_t at; (at = fromFiles.find(path)) != std::string::npos;) {
            fromFiles.replace(at, path.size(), std::string("/volume1/") + name);
        }
    }
    EXPECT_EQ(fromFiles, expected);
}

}  // namespace

TEST(FailureExplanation, ATooOldBuild) {
    ApplianceSpec layout = UpdateAppliance();
    SetHardware(layout, "", "7000");
    Appliance appliance(layout);
    RunResult run = Update(appliance, {});
    ASSERT_EQ(run.ExitCode(), 20) << run.err;
    ExpectExplained(
        appliance, run,
        "The last update run (started TIME) failed in the analysis phase with exit status 20 "
        "(progress record A:-20): the installed release is too old for a direct update.\n"
        "Cause: the installed release is too old for a direct update to this one; the message "
        "to the user says: \"Please upgrade to OVX 6.0-7321 first.\"\n"
        "Boot partition: not touched by this run; it verifies against its checksum list.\n"
        "Backup: /volume1/kelob@ckup is not there.\n"
        "Next: Install the release the message names first, then this one.\n");
}

TEST(FailureExplanation, AFullVolumeDuringTheExtraction) {
    Appliance appliance(UpdateAppliance());
    // 80 MiB of data that compresses to little, for a volume of 64 MiB.
    RunResult made = appliance.Run({"/bin/sh", "-c",
                                    "head -c 83886080 /dev/zero | tr '\\0' 'k' | "
                                    "/usr/bin/xz -1 -c > /volume1/upd@te/hda1.tgz"});
    ASSERT_EQ(made.ExitCode(), 0) << made.err;
    RunResult run = Update(appliance, {"-x"});
    ASSERT_EQ(run.ExitCode(), 26) << run.err;
    std::smatch m;
    std::string explained = ExplainInside(appliance, run);
    ASSERT_TRUE(std::regex_search(explained, m, std::regex(R"(: (\d+) KB written, 0 KB left)")))
        << explained;
    const std::string written = m[1];
    ExpectExplained(
        appliance, run,
        "The last update run (started TIME, from 6.2.3.25556 to 7.0.1.42218) failed in the "
        "staging phase with exit status 26 (progress record C:-26): the system archive could "
        "not be staged on the volume.\n"
        "Cause: the volume /volume1 filled up while the system archive hda1.tgz was extracted: " +
            written +
            " KB written, 0 KB left.\n"
            "Boot partition: rolled back to the images it had before the update; it verifies "
            "against its checksum list.\n"
            "Backup: /volume1/kelob@ckup is not there; the run removes it once the boot "
            "partition verifies.\n"
            "Next: Free more than " +
            written +
            " KB on /volume1 (the release's VERSION gives the whole size in KB as extractsize) "
            "and run the update again.\n");
}

TEST(FailureExplanation, FiveFailedVerificationsWithRollback) {
    ApplianceSpec layout = UpdateAppliance();
    FindFile(layout.volumes[0].files, "upd@te/zImage")->content = "a different kernel";
    Appliance appliance(layout);
    RunResult run = Update(appliance, {});
    ASSERT_EQ(run.ExitCode(), 21) << run.err;
    ExpectExplained(
        appliance, run,
        "The last update run (started TIME, from 6.2.3.25556 to 7.0.1.42218) failed in the boot "
        "media phase with exit status 21 (progress record P:-21): the boot media could not be "
        "mounted, locked or verified, or another update is running.\n"
        "Cause: the new boot images did not verify after 5 passes (each pass installs them, "
        "waits five seconds and reads them back).\n"
        "Boot partition: rolled back to the images it had before the update; it verifies "
        "against its checksum list.\n"
        "Backup: /volume1/kelob@ckup is not there; the run removes it once the boot partition "
        "verifies.\n"
        "Next: The appliance still boots the installed release. Check the release with "
        "\"kelorelease check DIR\" and the boot partition's health (the kernel log), then run "
        "the update again.\n");
}

// Killed after the new kernel took its name: the partition holds a mixed set, the backup the
// whole old one. The commands to restore by hand are the ones that put it back.
TEST(FailureExplanation, AKilledRun) {
    std::string midInstall;
    {
        Appliance reference(UpdateAppliance());
        ASSERT_EQ(Update(reference, {}).ExitCode(), 0);
        for (const auto &p : Points(reference)) {
            if (p.kind == "rename" && p.detail.find("/tmp/bootmnt/zImage") != std::string::npos) {
                midInstall = p.Name();
            }
        }
    }
    ASSERT_FALSE(midInstall.empty());
    Appliance appliance(UpdateAppliance());
    RunResult run = Update(appliance, {}, Recording{.killAt = midInstall});
    ASSERT_TRUE(KilledBySignal(run));
    const std::string expected =
        "The last update run (started TIME, from 6.2.3.25556 to 7.0.1.42218) was cut short in "
        "the boot media phase (progress record P:40), while backing up and writing the boot "
        "images: it was killed or lost its power, and left no exit status.\n"
        "Boot partition: it does NOT verify against its checksum list: checksum.kelo:1: "
        "zImage: size 37, the file has 48.\n"
        "Backup: /volume1/kelob@ckup is there and complete: 3 files verify against its "
        "checksum list.\n"
        "Update record: /volume1/kelob@ckup.record says the run was writing the boot "
        "partition. For the boot partition the backup holds 4 file(s) (zImage, rd.gz, "
        "grub_cksum.kelo, checksum.kelo); updater, VERSION were not on it before the update: a "
        "restore removes them where they are.\n"
        "Next run: The boot partition holds neither set: the next run (any update, -f, -b or "
        "-k) puts the backup back by this record first, then goes on.\n"
        "Next: Do not restart the appliance yet. Run the update again: it restores the backup "
        "first, then installs. To put the old images back by hand instead:\n";
    // By the record: the leftovers of the interrupted install go, each backed-up file goes
    // back (the list last), and what was new to the partition goes.
    const std::vector<std::string> byHand = {
        "mkdir -p /tmp/bootmnt",
        "mount /dev/keloboot2 /tmp/bootmnt",
        "rm -f -- /tmp/bootmnt/.zImage.new /tmp/bootmnt/.rd.gz.new "
        "/tmp/bootmnt/.grub_cksum.kelo.new /tmp/bootmnt/.updater.new /tmp/bootmnt/.VERSION.new "
        "/tmp/bootmnt/.checksum.kelo.new",
        "cp -- /volume1/kelob@ckup/zImage /tmp/bootmnt/",
        "cp -- /volume1/kelob@ckup/rd.gz /tmp/bootmnt/",
        "cp -- /volume1/kelob@ckup/grub_cksum.kelo /tmp/bootmnt/",
        "rm -f -- /tmp/bootmnt/updater",
        "rm -f -- /tmp/bootmnt/VERSION",
        "cp -- /volume1/kelob@ckup/checksum.kelo /tmp/bootmnt/",
        "sync",
        "keloexplain --boot /tmp/bootmnt    # the boot partition must verify",
        "umount /tmp/bootmnt"};
    std::string commands;
    for (const auto &line : byHand) {
        commands += "    " + line + "\n";
    }
    ExpectExplained(appliance, run, expected + commands);

    // The commands do what they say: run in the appliance, the old set is back and verifies.
    std::string script;
    for (const auto &line : byHand) {
        script += (line.rfind("keloexplain", 0) == 0 ? std::string(KELOEXPLAIN_BIN) +
                                                           " --boot /tmp/bootmnt | grep -q "
                                                           "'^Boot partition: it verifies'"
                                                     : line) +
                  " && ";
    }
    RunResult restored = appliance.Run({"/bin/sh", "-c", script + "true"});
    EXPECT_EQ(restored.ExitCode(), 0) << restored.err;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo"}) {
        EXPECT_EQ(appliance.ReadFileOrEmpty(std::string("/dev/keloboot2/") + name),
                  appliance.ReadFileOrEmpty(std::string("/volume1/kelob@ckup/") + name))
            << name;
        // No leftover of the interrupted install stays beside the restored set.
        EXPECT_FALSE(appliance.Exists(std::string("/dev/keloboot2/.") + name + ".new")) << name;
    }
}

// While the update lock is held the run is not over: the explanation says so, leaves the boot
// partition alone and names the holder as the kernel lists it.
TEST(FailureExplanation, ARunThatStillHoldsTheLockIsNotExplainedAsCutShort) {
    Appliance appliance(UpdateAppliance());
    appliance.WriteFile({.path = kProgress, .content = "P:30:      "});
    RunResult r = appliance.Run({SIMHOLD_BIN, "flock", "/run/updater.lock", "--", "/bin/sh", "-c",
                                 std::string(KELOEXPLAIN_BIN) + "; echo \"holder $PPID\""});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(holder (\d+)\n$)"))) << r.out << r.err;
    EXPECT_EQ(r.out, "An update is running (pid " + m[1].str() +
                         "), in the boot media phase (progress record P:30).\n"
                         "Next: Let it end; keloprogress follows it. Then explain it.\n"
                         "holder " +
                         m[1].str() + "\n");
    EXPECT_EQ(r.mountsAfter.find("/run/keloexplain"), std::string::npos);
}

// The run to explain is the last update run, not a usage or precheck run after it; the
// updater's lines are told from other programs' by their tag, and lines without any syslog
// prefix are taken as the updater's own.
TEST(FailureExplanation, TheLastUpdateRunAmongTheSyslogLines) {
    const std::string failed =
        "Dec 13 22:09:07 kelo updater[17]: entry.cpp:182 Start of the updater...\n"
        "Dec 13 22:09:07 kelo updater[17]: update.cpp:152 fail to analyze, error = 20, x\n"
        "Dec 13 22:09:07 kelo kernel: Start of the updater...\n"
        "Dec 13 22:09:07 kelo updater[17]: update.cpp:469 Failed to accomplish the update! "
        "(errno = 20)\n";
    const std::string usage =
        "Dec 13 22:10:00 kelo updater: entry.cpp:182 Start of the updater...\n";
    EXPECT_EQ(
        explain::UpdaterMessages(failed + usage),
        (std::vector<std::string>{"entry.cpp:182 Start of the updater...",
                                  "update.cpp:152 fail to analyze, error = 20, x",
                                  "update.cpp:469 Failed to accomplish the update! (errno = 20)",
                                  "entry.cpp:182 Start of the updater..."}));
    EXPECT_EQ(explain::UpdaterMessages("update.cpp:389 failed to verify images, retry 0\n\nb\n"),
              (std::vector<std::string>{"update.cpp:389 failed to verify images, retry 0", "b"}));

    explain::Evidence evidence;
    evidence.syslog = explain::UpdaterMessages(failed + usage);
    evidence.message = "Please upgrade to OVX 6.0-7321 first.";
    evidence.backup.path = "/volume1/kelob@ckup";
    evidence.bootNote = "not asked";
    explain::Explanation e = explain::Explain(evidence);
    EXPECT_EQ(e.outcome, explain::Explanation::Outcome::Failed);
    EXPECT_EQ(e.status, 20);
    EXPECT_NE(e.text.find("Cause: the installed release is too old"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("Boot partition: not checked (not asked)."), std::string::npos) << e.text;

    // A success is said as one; nothing at all is said as unknown.
    evidence.progress = "R:0:      ";
    evidence.syslog->push_back("update.cpp:105 Congratulations!! The update has been completed!!");
    e = explain::Explain(evidence);
    EXPECT_EQ(e.outcome, explain::Explanation::Outcome::Succeeded);
    EXPECT_EQ(e.text,
              "The last update run succeeded (progress record R:0): the update is done.\n"
              "Next: Nothing to do; the new system starts at the next boot.\n");
    EXPECT_EQ(explain::Explain(explain::Evidence{}).outcome,
              explain::Explanation::Outcome::Unknown);
}

// Usage errors and a machine with nothing to read end with 2.
TEST(FailureExplanation, BadUsageAndNothingToReadEndWithTwo) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--bogus"},
          {"--log"},
          {"--log", "a", "--log", "b"},
          {"--log", "/nonexistent/log", "--syslog", "/nonexistent/syslog", "--progress",
           "/nonexistent/progress"}}) {
        std::vector<std::string> argv = {KELOEXPLAIN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        EXPECT_EQ(Command(argv, &status), "") << args[0];
        EXPECT_EQ(status, 2) << args[0];
    }
}
