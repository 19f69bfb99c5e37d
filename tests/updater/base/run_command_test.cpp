// The argument-vector runner: results, literal arguments, output redirection and the
// descriptors its children see run from the test process; its log lines in an appliance.
#include "updater/base/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/owners.h"

namespace {

// Runs real commands through the runner and checks the returned result, the output and the log.
// The fixture gives each of its tests a temporary directory, where the command's output or a
// marker file shows what the child did. The tests outside the fixture check the command's text
// form, which needs no child, and the log lines, for which a probe program calls the runner inside
// a simulated appliance so that its messages can be collected.
class RunCommand : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in the buffer itself, so the string holds the real name only after
    // the call. dir_ is set after the check, so TearDown is never given a directory that was not
    // made here.
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "run-command-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // The error_code overload does not throw on a file system error, so a failed cleanup does not
    // fail the test.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // A file that cannot be opened gives an empty string, the same as an empty file. Tests that
    // need to know a file is absent therefore ask exists() instead.
    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // command started next sees all the bytes.
    static void Write(const std::string &path, const std::string &content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    std::string dir_;
};

// This call folds every failure into -1: exit codes, signals, a program that is missing and an
// empty vector. The bare word "true" fails because PATH is not searched, so callers must give a
// path.
TEST_F(RunCommand, OnlyExitCodeZeroIsSuccess) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        int result;
    };
    const Case cases[] = {
        {"exit 0", {"/bin/sh", "-c", "exit 0"}, 0},
        {"exit 1", {"/bin/sh", "-c", "exit 1"}, -1},
        {"exit 255", {"/bin/sh", "-c", "exit 255"}, -1},
        {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, -1},
        {"terminated by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, -1},
        {"missing program", {"/nonexistent/program"}, -1},
        {"no search path", {"true"}, -1},
        {"no command", {}, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDTRunCommand(c.argv), c.result) << c.name;
    }
}

// The whole outcome for callers that judge it themselves: a program's own exit 127 or 255 is
// its status, only a program that cannot be started gives -1.
TEST_F(RunCommand, StatusTellsAProgramThatCannotStartFromAnyExitOfItsOwn) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        // The raw wait status: an exit code sits in the second byte, so 127 becomes 32512 and 255
        // becomes 65280, while a signal is its plain number, 9 for SIGKILL. None of these can be
        // mistaken for -1.
        int status;
    };
    const Case cases[] = {
        {"exit 0", {"/bin/sh", "-c", "exit 0"}, 0},
        {"exit 127 of its own", {"/bin/sh", "-c", "exit 127"}, 127 << 8},
        {"exit 255 of its own", {"/bin/sh", "-c", "exit 255"}, 255 << 8},
        {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, SIGKILL},
        {"missing program", {"/nonexistent/program"}, -1},
        {"not executable", {"/etc/hostname"}, -1},
        {"no command", {}, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDTRunCommandStatus(c.argv), c.status) << c.name;
    }
}

// echo joins its words with blanks, so the file shows exactly what it received. Had a shell read
// the line, "*" would have been expanded, ";" would have split it and the touch would have created
// "ran".
TEST_F(RunCommand, WordsReachTheProgramLiterally) {
    const std::string out = Path("out");
    const std::vector<std::string> argv = {
        "/bin/echo", "$(touch " + Path("ran") + ")", "a;b", "*", "x > y", "'q'"};
    ASSERT_EQ(UPDTRunCommand(argv, {OutputRedirect::Truncate, out}), 0);
    EXPECT_EQ(Read(out), "$(touch " + Path("ran") + ") a;b * x > y 'q'\n");
    EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(RunCommand, OutputRedirection) {
    const std::string out = Path("out");
    const std::vector<std::string> argv = {"/bin/sh", "-c", "echo new"};
    // The old line is what tells the two modes apart: appending must keep it, truncating must drop
    // it.
    Write(out, "old\n");
    ASSERT_EQ(UPDTRunCommand(argv, {OutputRedirect::Append, out}), 0);
    EXPECT_EQ(Read(out), "old\nnew\n");
    ASSERT_EQ(UPDTRunCommand(argv, {OutputRedirect::Truncate, out}), 0);
    EXPECT_EQ(Read(out), "new\n");
    // A file that does not exist yet is created.
    ASSERT_EQ(UPDTRunCommand(argv, {OutputRedirect::Append, Path("fresh")}), 0);
    EXPECT_EQ(Read(Path("fresh")), "new\n");
    // The output goes to the file even when the command then fails.
    EXPECT_EQ(
        UPDTRunCommand({"/bin/sh", "-c", "echo partial; exit 2"}, {OutputRedirect::Truncate, out}),
        -1);
    EXPECT_EQ(Read(out), "partial\n");
}

// A file the caller opened itself takes the output through its descriptor: the name is not
// opened again (here it names nothing at all), and the caller's descriptor stays open.
TEST_F(RunCommand, OutputToTheCallersOwnDescriptor) {
    // O_CLOEXEC closes this descriptor in the child at exec, so the output can arrive only if the
    // runner duplicates it onto the standard output.
    kelo::UniqueFd fd(open(Path("made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const CommandOutput output{OutputRedirect::Truncate, Path("named-in-the-log"), fd.get()};
    ASSERT_EQ(UPDTRunCommand({"/bin/sh", "-c", "echo new"}, output), 0);
    // Both runs share one open file and its offset, so the second writes after the first. Truncate
    // does not empty a file given by descriptor, hence "new" followed by "more".
    ASSERT_EQ(UPDTRunCommand({"/bin/sh", "-c", "echo more"}, output), 0);
    EXPECT_EQ(Read(Path("made")), "new\nmore\n");
    EXPECT_FALSE(std::filesystem::exists(Path("named-in-the-log")));
    // fsync would fail with EBADF if the runner had closed the caller's descriptor.
    EXPECT_EQ(fsync(fd.get()), 0);
}

// Two ways to fail: a parent directory that does not exist, and a directory given as the file. The
// absent marker shows that the output is opened before the command runs, so a failed open has no
// side effects.
TEST_F(RunCommand, AnOutputFileThatCannotBeOpenedRunsNothing) {
    const std::vector<std::string> argv = {"/bin/sh", "-c", "touch " + Path("ran")};
    EXPECT_EQ(UPDTRunCommand(argv, {OutputRedirect::Truncate, Path("missing/out")}), -1);
    EXPECT_EQ(UPDTRunCommand(argv, {OutputRedirect::Append, dir_}), -1);
    EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(RunCommand, TheChildSeesOnlyTheStandardDescriptorsAndTheCallersSettings) {
    int plain = open("/dev/zero", O_RDONLY);  // inheritable
    // The descriptor must lie above the three standard ones, or its leak could not be told from
    // them. If the child inherited it, the listing below would hold one more number.
    ASSERT_GE(plain, 3);
    setenv("KELO_RUN_COMMAND_TEST", "kept", 1);
    const std::string out = Path("out");
    // ls holds its own listing open as the lowest free descriptor, 3.
    ASSERT_EQ(UPDTRunCommand({"/bin/ls", "/proc/self/fd"}, {OutputRedirect::Truncate, out}), 0);
    EXPECT_EQ(Read(out), "0\n1\n2\n3\n");
    // The child's shell expands the variable and prints its directory, which shows that the
    // environment and the working directory are passed on unchanged.
    ASSERT_EQ(UPDTRunCommand({"/bin/sh", "-c", "echo $KELO_RUN_COMMAND_TEST; pwd"},
                             {OutputRedirect::Truncate, out}),
              0);
    EXPECT_EQ(Read(out), "kept\n" + std::filesystem::current_path().string() + "\n");
    // The variable and the descriptor belong to the whole test process, so they are removed before
    // other tests run in it.
    unsetenv("KELO_RUN_COMMAND_TEST");
    close(plain);
}

TEST_F(RunCommand, CaptureReadsOutputLargerThanAPipeHolds) {
    std::vector<std::string> lines;
    // seq writes 588895 bytes, far more than the 64 KiB a Linux pipe holds by default. The runner
    // must read while the child is still running; waiting for its end first would block both for
    // good.
    ASSERT_EQ(UPDTRunCommand({"/usr/bin/seq", "100000"}, &lines), 0);
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "100000");
    std::string text;
    // Zero bytes must be kept and counted: text treated as a C string would come back empty.
    ASSERT_EQ(UPDTRunCommand({"/usr/bin/head", "-c", "300000", "/dev/zero"}, &text), 0);
    EXPECT_EQ(text, std::string(300000, '\0'));
}

// The text is for people, not for running again: words are joined by single blanks without quotes,
// so "a b" can no longer be told from two words. A redirection is added as ">" or ">>" and the
// file name.
TEST(CommandText, ReadsAsAShellLine) {
    EXPECT_EQ(UPDTCommandText({"/bin/cp", "-f", "a b", "/tmp/x"}), "/bin/cp -f a b /tmp/x");
    EXPECT_EQ(UPDTCommandText({"/usr/bin/xz", "-cd", "/volume1/upd@te/hda1.tgz"},
                              {OutputRedirect::Truncate, "/volume1/KeloUpgrade.tar"}),
              "/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/KeloUpgrade.tar");
    EXPECT_EQ(UPDTCommandText({"/bin/cat", "a"}, {OutputRedirect::Append, "/tmp/log"}),
              "/bin/cat a >> /tmp/log");
    EXPECT_EQ(UPDTCommandText({}), "");
}

TEST(RunCommandLog, FailuresAreLoggedWithTheCommandAndItsStatus) {
    kelosim::ApplianceSpec layout;
    // A directory at this path makes opening it as the output file fail in the last case.
    layout.files.push_back({.path = "/tmp/sub", .directory = true});
    kelosim::Appliance appliance(layout);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *cmd;  // nullptr: nothing logged
        // The number in the log line, not the one returned: the caller gets -1 for each of these
        // failures, while the log keeps the exit code, 128 plus the signal number, 127 for a
        // program that cannot start, or -1 when nothing was started.
        int ret;
    };
    const Case cases[] = {
        {"success", {"--", "/bin/sh", "-c", "exit 0"}, nullptr, 0},
        {"exit code",
         {"-o", "/tmp/out", "--", "/bin/sh", "-c", "exit 3"},
         "/bin/sh -c exit 3 > /tmp/out",
         3},
        {"signal",
         {"-a", "/tmp/out", "--", "/bin/sh", "-c", "kill -9 $$"},
         "/bin/sh -c kill -9 $$ >> /tmp/out",
         128 + 9},
        {"missing program", {"--", "/usr/bin/kelo-none", "x"}, "/usr/bin/kelo-none x", 127},
        {"output not opened", {"-o", "/tmp/sub", "--", "/bin/true"}, "/bin/true > /tmp/sub", -1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {RUN_COMMAND_PROBE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = appliance.Run(argv);
        EXPECT_EQ(r.out, c.cmd == nullptr ? "0\n" : "-1\n") << c.name << r.err;
        auto messages = r.Messages();
        if (c.cmd == nullptr) {
            // The text after << is evaluated only when the check fails, and then there is at least
            // one message, so messages[0] is not read from an empty list.
            EXPECT_TRUE(messages.empty()) << c.name << messages[0];
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.name;
        // "run_command.cpp:N UPDTExecute(N): failed to execute cmd=[...], ret = R"
        int line = 0, innerLine = 0, consumed = 0;
        // %n stores how many characters were read but does not count as a conversion, so a full
        // match returns 2. The stored count marks where the message proper begins.
        ASSERT_EQ(sscanf(messages[0].c_str(), "run_command.cpp:%d UPDTExecute(%d): %n", &line,
                         &innerLine, &consumed),
                  2)
            << messages[0];
        EXPECT_EQ(line, innerLine) << c.name;
        EXPECT_EQ(
            messages[0].substr(static_cast<std::size_t>(consumed)),
            "failed to execute cmd=[" + std::string(c.cmd) + "], ret = " + std::to_string(c.ret))
            << c.name;
        // The one message above must also be the one at error level.
        EXPECT_EQ(r.Messages(LOG_ERR).size(), 1u) << c.name;
    }
}

// The text of a runner's log line after its prefix "run_command.cpp:N UPDTExecute(N): ";
// empty when the line has another form.
std::string RunnerLogText(const std::string &message) {
    int line = 0, innerLine = 0, consumed = 0;
    // sscanf returns 2 as soon as both numbers are read, even if the "): " after them is missing.
    // In that case consumed keeps its 0, which is why it is tested as well.
    if (sscanf(message.c_str(), "run_command.cpp:%d UPDTExecute(%d): %n", &line, &innerLine,
               &consumed) != 2 ||
        line != innerLine || consumed == 0) {
        return "";
    }
    return message.substr(static_cast<std::size_t>(consumed));
}

TEST(RunCommandLog, CapturedOutputAndTheOutcomeOfEveryEnd) {
    kelosim::Appliance appliance(kelosim::ApplianceSpec{});
    struct Case {
        const char *name;
        // The probe's options, as the cases show them: -t prints the captured text in one pair of
        // brackets, -l prints each line in its own pair, -o names an output file, -i makes the
        // child impossible to wait for, and -q keeps the failure out of the log.
        std::vector<std::string> args;
        const char *out;
        const char *logged;  // after "failed to execute "; nullptr: nothing logged
    };
    // Splitting "a\n\nb\r\n" gives "a", an empty line and "b\r": the last line end does not start
    // another line, and the carriage return is kept. What was captured before a failure is still
    // handed over, as "before" is for the killed shell, whose logged 137 is 128 + 9.
    const Case cases[] = {
        {"text", {"-t", "--", "/bin/sh", "-c", "printf 'a\\n\\nb'"}, "0\n[a\n\nb]\n", nullptr},
        {"lines, the last one without a line end",
         {"-l", "--", "/bin/sh", "-c", "printf 'a\\n\\nb\\r\\n'"},
         "0\n[a]\n[]\n[b\r]\n",
         nullptr},
        {"no output as lines", {"-l", "--", "/bin/true"}, "0\n", nullptr},
        {"only the standard output is captured",
         {"-t", "--", "/bin/sh", "-c", "echo out; echo err >&2"},
         "0\n[out\n]\n",
         nullptr},
        {"non-zero exit keeps what was written",
         {"-t", "--", "/bin/sh", "-c", "echo partial; exit 3"},
         "-1\n[partial\n]\n",
         "cmd=[/bin/sh -c echo partial; exit 3], ret = 3"},
        {"killed by a signal",
         {"-l", "--", "/bin/sh", "-c", "echo before; kill -9 $$"},
         "-1\n[before]\n",
         "cmd=[/bin/sh -c echo before; kill -9 $$], ret = 137"},
        {"cannot start",
         {"-t", "--", "/usr/bin/kelo-none", "x"},
         "-1\n[]\n",
         "cmd=[/usr/bin/kelo-none x], ret = 127"},
        // The kernel reaps the child: no status proves success.
        {"cannot be waited for, captured",
         {"-i", "-t", "--", "/bin/sh", "-c", "echo done"},
         "-1\n[done\n]\n",
         "cmd=[/bin/sh -c echo done], ret = -1"},
        {"cannot be waited for, redirected",
         {"-i", "-o", "/tmp/out", "--", "/bin/true"},
         "-1\n",
         "cmd=[/bin/true > /tmp/out], ret = -1"},
        {"the caller reports failures itself",
         {"-q", "-l", "--", "/bin/sh", "-c", "echo partial; exit 3"},
         "-1\n[partial]\n",
         nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {RUN_COMMAND_PROBE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = appliance.Run(argv);
        // The first line is the runner's result and the rest is the capture, so one comparison
        // checks both.
        EXPECT_EQ(r.out, c.out) << c.name << r.err;
        auto messages = r.Messages();
        if (c.logged == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.name << ": " << messages[0];
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.name;
        // A message with a malformed prefix comes back as an empty string and fails here too, so
        // the prefix needs no check of its own.
        EXPECT_EQ(RunnerLogText(messages[0]), "failed to execute " + std::string(c.logged))
            << c.name << ": " << messages[0];
    }
}

}  // namespace
