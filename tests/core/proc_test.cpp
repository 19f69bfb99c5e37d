// Process execution: real children, run from the test process where no fixed system path is
// involved, and in a simulated appliance where the lock directory or "/tmp" is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/core.h"
#include "core/process/proc_internal.h"
#include "proc_test_util.h"

namespace {

using proc_test::AwaitFile;
using proc_test::InChild;
using proc_test::ReadFile;
using proc_test::TempDir;
using proc_test::WriteFile;

constexpr char kSh[] = "/bin/sh";
constexpr char kMissing[] = "/nonexistent/program";
constexpr int kSentinel = 0x7700;

// Marks the error state so a test can tell whether a call touched it.
void MarkErrorState() {
    TLIBCErrSet(kSentinel, "test", 1);
}

std::string ReadAll(FILE *stream) {
    std::string text;
    char buffer[128];
    while (TLIBCProcFgets(buffer, sizeof buffer, stream) != nullptr) {
        text += buffer;
    }
    return text;
}

bool IsDevNull(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// ---- Run and wait ----------------------------------------------------------------------

TEST(ProcExecl, ExitStatuses) {
    struct Case {
        const char *name;
        const char *path;
        const char *script;  // for /bin/sh -c
        int result;
        int code;  // expected error code; kSentinel: untouched
    };
    const Case cases[] = {
        {"exit 0", kSh, "exit 0", 0, kSentinel},
        {"exit 1", kSh, "exit 1", 1, kSentinel},
        {"exit 255", kSh, "exit 255", 255, kSentinel},
        {"killed by a signal", kSh, "kill -9 $$", -1, ERR_EXEC_FAILED},
        {"terminated by a signal", kSh, "kill -TERM $$", -1, ERR_EXEC_FAILED},
        {"missing program", kMissing, "exit 0", 255, kSentinel},
        {"not executable", "/etc/passwd", "exit 0", 255, kSentinel},
    };
    for (const auto &c : cases) {
        MarkErrorState();
        EXPECT_EQ(TLIBCExecl(c.path, "-c", c.script, static_cast<char *>(nullptr)), c.result)
            << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
        MarkErrorState();
        EXPECT_EQ(TLIBCProcExecl(c.path, 0, "-c", c.script, static_cast<char *>(nullptr)), c.result)
            << c.name << " without flags";
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name << " without flags";
        if (c.code != kSentinel) {
            // The state names the operation, not a helper it shares.
            EXPECT_STREQ(TLIBCErrGetFile(), "proc_execl") << c.name;
        }
    }
}

TEST(ProcExecl, ArgumentsReachTheProgramLiterallyWithThePathAsArgumentZero) {
    TempDir dir;
    const std::string out = dir / "args";
    // "$0" of a script without further arguments is argument 0 of the shell.
    std::string script = "printf '%s|' \"$0\" > " + out;
    ASSERT_EQ(TLIBCExecl(kSh, "-c", script.c_str(), static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(ReadFile(out), "/bin/sh|");

    script = "printf '%s|' \"$@\" > " + out;
    ASSERT_EQ(TLIBCExecl(kSh, "-c", script.c_str(), "zero", "a b", "$HOME", "*;x", "",
                         static_cast<char *>(nullptr)),
              0);
    EXPECT_EQ(ReadFile(out), "a b|$HOME|*;x||");
}

TEST(ProcExecl, TheStandardFlagsGiveAQuietChildInItsOwnSession) {
    TempDir dir;
    const std::string out = dir / "child";
    setenv("KELO_PROC_TEST", "visible", 1);
    // Standard descriptors on /dev/null, working directory "/", a new session, nothing in the
    // environment but PATH, priority 0.
    std::string script = "exec 3> " + out +
                         "; if [ /dev/stdin -ef /dev/null ] && [ /dev/stdout -ef /dev/null ] &&"
                         " [ /dev/stderr -ef /dev/null ]; then echo null >&3; fi;"
                         " { pwd; env | sort; cut -d ' ' -f 6 /proc/$$/stat; echo $$; } >&3";
    ASSERT_EQ(TLIBCExecl(kSh, "-c", script.c_str(), static_cast<char *>(nullptr)), 0);
    unsetenv("KELO_PROC_TEST");
    auto lines = proc_test::Lines(ReadFile(out));
    ASSERT_GE(lines.size(), 4u) << ReadFile(out);
    EXPECT_EQ(lines[0], "null");
    EXPECT_EQ(lines[1], "/");
    // dash adds PWD; OLDPWD, HOME or anything else from the test would show here.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2),
              (std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "PWD=/"}));
    EXPECT_EQ(lines[lines.size() - 2], lines.back()) << "the shell should lead its own session";
}

TEST(ProcExecl, ChildStaysWaitableUnderSaNoCldWait) {
    EXPECT_EQ(InChild([] {
                  struct sigaction action {};
                  action.sa_handler = SIG_DFL;
                  action.sa_flags = SA_NOCLDWAIT;
                  sigaction(SIGCHLD, &action, nullptr);
                  if (TLIBCExecl(kSh, "-c", "exit 3", static_cast<char *>(nullptr)) != 3) {
                      return 1;
                  }
                  char *const argv[] = {const_cast<char *>(kSh), const_cast<char *>("-c"),
                                        const_cast<char *>("exit 4"), nullptr};
                  if (TLIBCProcExecv(kSh, argv, 1) != 4) {
                      return 2;
                  }
                  struct sigaction after {};
                  sigaction(SIGCHLD, nullptr, &after);
                  return (after.sa_flags & SA_NOCLDWAIT) != 0 ? 0 : 3;
              }),
              0);
}

TEST(ProcExecl, RunsAsTheOwnerOfTheProgramFile) {
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const std::string program = dir / "sh", out = dir / "out";
    WriteFile(program, ReadFile(kSh));
    chmod(program.c_str(), 0755);
    WriteFile(out, "");
    chmod(out.c_str(), 0666);
    const std::string script = "id -u > " + out;

    ASSERT_EQ(chown(program.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(TLIBCProcExecl(program.c_str(), TLIB_PROC_EXEC_AS_OWNER, "-c", script.c_str(),
                             static_cast<char *>(nullptr)),
              0);
    EXPECT_EQ(ReadFile(out), std::to_string(nobody->pw_uid) + "\n");

    FILE *pipe =
        TLIBCProcPopen(program.c_str(), "rp", "-c", "id -u; id -G", static_cast<char *>(nullptr));
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(ReadAll(pipe),
              std::to_string(nobody->pw_uid) + "\n" + std::to_string(nobody->pw_gid) + "\n");
    EXPECT_EQ(TLIBCProcPclose(pipe), 0);

    // An owner unknown to the user database: nothing runs.
    WriteFile(out, "");
    ASSERT_EQ(chown(program.c_str(), 54321, 54321), 0);
    EXPECT_EQ(TLIBCProcExecl(program.c_str(), TLIB_PROC_EXEC_AS_OWNER, "-c", script.c_str(),
                             static_cast<char *>(nullptr)),
              255);
    pipe =
        TLIBCProcPopen(program.c_str(), "rp", "-c", script.c_str(), static_cast<char *>(nullptr));
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(TLIBCProcPclose(pipe), 127 << 8);
    EXPECT_EQ(ReadFile(out), "");
}

// ---- Fork flags --------------------------------------------------------------------------

// Forks with flags; the child runs check and writes its verdict to a file, which survives
// every flag (closed descriptors, "/dev/null" streams, a new working directory).
std::string ForkAndReport(int flags, const std::function<std::string()> &check) {
    TempDir dir;
    const std::string report = dir / "report";
    pid_t pid = TLIBCProcFork(flags);
    if (pid == 0) {
        std::string text = check() + "\n";
        int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            close(fd);
        }
        _exit(0);
    }
    if (pid < 0) {
        return "fork failed";
    }
    if ((flags & TLIB_PROC_FORK_DETACH) == 0) {
        int status;
        waitpid(pid, &status, 0);
    } else if (pid != 1) {
        return "detach gave " + std::to_string(pid);
    }
    std::string text = AwaitFile(report);
    return text.empty() ? text : text.substr(0, text.size() - 1);
}

TEST(ProcFork, EachFlagPreparesTheChild) {
    int plain = open("/dev/zero", O_RDONLY);  // inheritable, as any careless descriptor
    ASSERT_GE(plain, 3);
    const pid_t self = getpid();
    auto isOpen = [plain] { return fcntl(plain, F_GETFD) >= 0 ? "open" : "closed"; };
    auto nullStdio = [] {
        return IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? "null" : "not null";
    };
    auto session = [] { return getsid(0) == getpid() ? "leader" : "member"; };
    auto cwd = [] {
        char buffer[4096];
        return std::string(getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
    };
    auto parent = [self] { return getppid() == self ? "child" : "grandchild"; };

    EXPECT_EQ(ForkAndReport(0, nullStdio), "not null");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_NULL_STDIO, nullStdio), "null");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_CLOSE_LOCKS, isOpen), "open");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_CLOSE_FDS, isOpen), "closed");
    EXPECT_EQ(ForkAndReport(0, session), "member");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_SETSID, session), "leader");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_CHDIR_ROOT, cwd), "/");
    EXPECT_EQ(ForkAndReport(0, parent), "child");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_DETACH, parent), "grandchild");
    EXPECT_EQ(ForkAndReport(TLIB_PROC_FORK_DETACH | TLIB_PROC_FORK_SETSID, session), "leader");
    close(plain);
}

TEST(ProcFork, ClearingTheEnvironmentKeepsOnlyPath) {
    auto environment = [] {
        std::string text;
        // A cleared environment may leave environ null.
        for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            text += std::string(text.empty() ? "" : ",") + *entry;
        }
        return text.empty() ? "(empty)" : text;
    };
    EXPECT_EQ(
        InChild([&] {
            setenv("PATH", "/kelo/bin:/usr/bin", 1);
            setenv("KELO_SECRET", "x", 1);
            if (ForkAndReport(TLIB_PROC_FORK_CLEAR_ENV, environment) != "PATH=/kelo/bin:/usr/bin") {
                return 1;
            }
            unsetenv("PATH");
            if (ForkAndReport(TLIB_PROC_FORK_CLEAR_ENV, environment) != "(empty)") {
                return 2;
            }
            // The parent's own environment is left alone.
            return getenv("KELO_SECRET") != nullptr ? 0 : 3;
        }),
        0);
}

TEST(ProcFork, ResettingThePriority) {
    auto priority = [] {
        errno = 0;
        return std::to_string(getpriority(PRIO_PROCESS, 0));
    };
    EXPECT_EQ(InChild([&] {
                  if (setpriority(PRIO_PROCESS, 0, 5) != 0) {
                      return 1;
                  }
                  if (ForkAndReport(0, priority) != "5") {
                      return 2;
                  }
                  return ForkAndReport(TLIB_PROC_FORK_RESET_NICE, priority) == "0" ? 0 : 3;
              }),
              0);
}

TEST(ProcFork, ForkCloseIoPutsDevNullOnTheStandardStreams) {
    pid_t pid = TLIBCProcForkCloseIo();
    if (pid == 0) {
        _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Pipes -------------------------------------------------------------------------------

TEST(ProcPopen, ModeSelectsTheConnectedStreams) {
    struct Case {
        const char *mode;
        const char *output;
    };
    // Unconnected streams go to /dev/null, so nothing reaches the test's own output.
    const Case cases[] = {
        {"r", "out\n"},       {"rE", "err\n"}, {"rB", "out\nerr\n"},
        {"Br", "out\nerr\n"}, {"re", "out\n"},
    };
    for (const auto &c : cases) {
        FILE *pipe = TLIBCProcPopen(kSh, c.mode, "-c", "echo out; echo err >&2; cat",
                                    static_cast<char *>(nullptr));
        ASSERT_NE(pipe, nullptr) << c.mode;
        // cat reads the child's standard input: /dev/null ends it at once.
        EXPECT_EQ(ReadAll(pipe), c.output) << c.mode;
        EXPECT_EQ(TLIBCProcPclose(pipe), 0) << c.mode;
    }
}

TEST(ProcPopen, WritingToTheChild) {
    TempDir dir;
    const std::string out = dir / "out";
    std::string script = "cat > " + out + "; echo to-null; echo to-null >&2";
    FILE *pipe = TLIBCProcPopen(kSh, "w", "-c", script.c_str(), static_cast<char *>(nullptr));
    ASSERT_NE(pipe, nullptr);
    fputs("first line\nsecond", pipe);
    EXPECT_EQ(TLIBCProcPclose(pipe), 0);
    EXPECT_EQ(ReadFile(out), "first line\nsecond");
}

TEST(ProcPopen, RefusedArguments) {
    struct Case {
        const char *name;
        const char *path;
        const char *mode;
    };
    const Case cases[] = {
        {"both directions", kSh, "rw"},   {"no direction", kSh, ""}, {"only flags", kSh, "eEB"},
        {"unknown character", kSh, "rx"}, {"a blank", kSh, "r "},    {"missing path", nullptr, "r"},
        {"missing mode", kSh, nullptr},
    };
    for (const auto &c : cases) {
        MarkErrorState();
        EXPECT_EQ(TLIBCProcPopen(c.path, c.mode, "-c", "exit 0", static_cast<char *>(nullptr)),
                  nullptr)
            << c.name;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS) << c.name;
    }
    MarkErrorState();
    EXPECT_EQ(TLIBCProcPopenV(kSh, "r", nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(ProcPclose, ReturnsTheRawWaitStatus) {
    struct Case {
        const char *name;
        const char *path;
        const char *script;
        int status;
    };
    const Case cases[] = {
        {"success", kSh, "exit 0", 0},
        {"exit 3", kSh, "exit 3", 3 << 8},
        {"missing program", kMissing, "exit 0", 127 << 8},
        {"killed", kSh, "kill -9 $$", SIGKILL},
    };
    for (const auto &c : cases) {
        FILE *pipe = TLIBCProcPopen(c.path, "r", "-c", c.script, static_cast<char *>(nullptr));
        ASSERT_NE(pipe, nullptr) << c.name;
        EXPECT_EQ(ReadAll(pipe), "") << c.name;
        EXPECT_EQ(TLIBCProcPclose(pipe), c.status) << c.name;
    }
}

TEST(ProcPclose, AForeignStreamIsRefusedAndLeftOpen) {
    TempDir dir;
    FILE *stream = fopen((dir / "file").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_NOT_PIPE_STREAM);
    EXPECT_GE(fcntl(fileno(stream), F_GETFD), 0) << "the stream was closed";
    EXPECT_EQ(fputs("still usable", stream), 1);
    EXPECT_EQ(fclose(stream), 0);
    EXPECT_EQ(ReadFile(dir / "file"), "still usable");

    MarkErrorState();
    EXPECT_EQ(TLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(ProcPopen, TheParentEndIsInheritableUnlessAskedOtherwise) {
    for (const char *mode : {"r", "re", "w", "we"}) {
        FILE *pipe = TLIBCProcPopen("/bin/true", mode, static_cast<char *>(nullptr));
        ASSERT_NE(pipe, nullptr) << mode;
        bool closeOnExec = (fcntl(fileno(pipe), F_GETFD) & FD_CLOEXEC) != 0;
        EXPECT_EQ(closeOnExec, std::strchr(mode, 'e') != nullptr) << mode;
        EXPECT_EQ(TLIBCProcPclose(pipe), 0) << mode;
    }
}

// The first child waits for the end of its input. Closing the first stream must deliver it
// even while a second pipe child runs: the second child must not hold the first pipe.
TEST(ProcPopen, ASecondChildDoesNotHoldTheFirstPipe) {
    TempDir dir;
    const std::string marker = dir / "first-saw-eof";
    std::string script = "cat > /dev/null; echo done > " + marker;
    FILE *first = TLIBCProcPopen(kSh, "w", "-c", script.c_str(), static_cast<char *>(nullptr));
    ASSERT_NE(first, nullptr);
    // Both kinds of second child: one reading its input, one writing its output.
    FILE *second = TLIBCProcPopen("/bin/cat", "w", static_cast<char *>(nullptr));
    ASSERT_NE(second, nullptr);
    FILE *third = TLIBCProcPopen(kSh, "r", "-c", "exec sleep 30", static_cast<char *>(nullptr));
    ASSERT_NE(third, nullptr);

    // Let go of the first pipe's write end while its stream stays valid for the close below.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    dup2(null, fileno(first));
    close(null);
    EXPECT_EQ(AwaitFile(marker), "done\n") << "the first child never saw the end of its input";

    // The later children end first, so that even a first child whose pipe they held gets the
    // end of its input and the close below cannot hang.
    pid_t pid = 0;
    for (const auto *record = kelo::proc::PipeChildren(); record != nullptr;
         record = record->next) {
        if (record->stream == third) {
            pid = record->pid;
        }
    }
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(TLIBCProcPclose(third), SIGKILL);
    EXPECT_EQ(TLIBCProcPclose(second), 0);
    EXPECT_EQ(TLIBCProcPclose(first), 0);
}

// The pipe open forks while it holds the list's spin lock; a child forked while another
// thread holds it must find it free, or its own pipe open would spin forever.
TEST(ProcPopen, AForkedChildFindsTheListLockFree) {
    kelo::proc::LockPipeChildren();
    int result = InChild([] {
        alarm(10);
        FILE *pipe = TLIBCProcPopen(kSh, "r", "-c", "echo ok", static_cast<char *>(nullptr));
        if (pipe == nullptr) {
            return 1;
        }
        std::string text = ReadAll(pipe);
        return TLIBCProcPclose(pipe) == 0 && text == "ok\n" ? 0 : 2;
    });
    kelo::proc::UnlockPipeChildren();
    EXPECT_EQ(result, 0);
}

// ---- Interrupt-safe I/O ------------------------------------------------------------------

TEST(ProcIo, RefusedArguments) {
    char buffer[8];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *stream = fdopen(fds[0], "r");
    MarkErrorState();
    EXPECT_EQ(TLIBCProcFgets(nullptr, 8, stream), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcFgets(buffer, 0, stream), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcFgets(buffer, 8, nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcWrite(fds[1], nullptr, 1), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcWrite(fds[1], "x", 0), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCProcWrite(-1, "x", 1), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    fclose(stream);
    close(fds[1]);
}

TEST(ProcIo, ResultsAndErrnoLeftAsItWas) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = EDOM;
    EXPECT_EQ(TLIBCProcWrite(fds[1], "line one\nline", 13), 13);
    EXPECT_EQ(errno, EDOM);
    close(fds[1]);
    FILE *stream = fdopen(fds[0], "r");
    char buffer[6];
    EXPECT_STREQ(TLIBCProcFgets(buffer, sizeof buffer, stream), "line ");
    EXPECT_STREQ(TLIBCProcFgets(buffer, sizeof buffer, stream), "one\n");
    EXPECT_STREQ(TLIBCProcFgets(buffer, sizeof buffer, stream), "line");
    errno = EDOM;
    EXPECT_EQ(TLIBCProcFgets(buffer, sizeof buffer, stream), nullptr);
    EXPECT_EQ(errno, EDOM);
    fclose(stream);

    MarkErrorState();
    errno = EDOM;
    EXPECT_EQ(TLIBCProcWrite(fds[1], "x", 1), -1);  // closed above
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(TLIBCErrGet(), kSentinel);
}

// Blocked calls interrupted by a signal are tried three times, then given up.
TEST(ProcIo, AnInterruptedCallIsTriedThreeTimes) {
    EXPECT_EQ(InChild([] {
                  struct sigaction action {};
                  action.sa_handler = [](int) {};
                  sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART
                  itimerval timer{{0, 20000}, {0, 20000}};
                  int fds[2];
                  if (pipe(fds) != 0) {
                      return 1;
                  }
                  FILE *stream = fdopen(fds[0], "r");
                  setitimer(ITIMER_REAL, &timer, nullptr);
                  char buffer[8];
                  errno = EDOM;
                  if (TLIBCProcFgets(buffer, sizeof buffer, stream) != nullptr || errno != EDOM) {
                      return 2;
                  }
                  // Fill the pipe so the next write blocks.
                  fcntl(fds[1], F_SETFL, O_NONBLOCK);
                  static char block[65536];
                  while (write(fds[1], block, sizeof block) > 0) {
                  }
                  fcntl(fds[1], F_SETFL, 0);
                  errno = EDOM;
                  if (TLIBCProcWrite(fds[1], block, sizeof block) != -1 || errno != EDOM) {
                      return 3;
                  }
                  return 0;
              }),
              0);
}

// ---- Pid files ---------------------------------------------------------------------------

// A child that is gone and reaped: its id names no process.
pid_t ReapedPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(ProcPidFile, ReadingTheNumber) {
    TempDir dir;
    struct Case {
        const char *content;  // nullptr: no file
        pid_t result;
    };
    const Case cases[] = {
        {"123\n", 123}, {"77", 77}, {"  42 trailing", 42}, {"abc\n", 0}, {"", 0}, {nullptr, -1},
    };
    for (const auto &c : cases) {
        const std::string path = dir / "pid";
        unlink(path.c_str());
        if (c.content != nullptr) {
            WriteFile(path, c.content);
        }
        EXPECT_EQ(TLIBCProcReadPidFile(path.c_str()), c.result)
            << (c.content ? c.content : "(none)");
    }
    EXPECT_EQ(TLIBCProcReadPidFile(nullptr), -1);
}

TEST(ProcPidFile, AliveAndSignal) {
    TempDir dir;
    const std::string path = dir / "pid";
    EXPECT_EQ(TLIBCProcAlive(getpid()), 1);
    EXPECT_EQ(TLIBCProcAlive(ReapedPid()), 0);
    EXPECT_EQ(TLIBCProcAlive(0), 0);
    EXPECT_EQ(TLIBCProcAlive(-1), 0);

    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    WriteFile(path, std::to_string(sleeper) + "\n");
    EXPECT_EQ(TLIBCProcAliveByPidFile(path.c_str()), 1);
    EXPECT_EQ(TLIBCProcSignalByPidFile(path.c_str(), SIGTERM), 0);
    int status = 0;
    waitpid(sleeper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    struct Case {
        const char *name;
        const char *content;  // nullptr: no file
        int signal;
        int code;
    };
    const std::string gone = std::to_string(ReapedPid());
    const Case cases[] = {
        {"no such process", gone.c_str(), 0, ERR_SYSCALL_FAILED},
        {"zero", "0\n", 0, ERR_OPEN_FAILED},
        {"no number", "x\n", 0, ERR_OPEN_FAILED},
        {"no file", nullptr, 0, ERR_OPEN_FAILED},
        {"negative signal", gone.c_str(), -1, ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        unlink(path.c_str());
        if (c.content != nullptr) {
            WriteFile(path, c.content);
        }
        MarkErrorState();
        EXPECT_EQ(TLIBCProcSignalByPidFile(path.c_str(), c.signal), -1) << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
        EXPECT_EQ(TLIBCProcAliveByPidFile(path.c_str()), 0) << c.name;
    }
    MarkErrorState();
    EXPECT_EQ(TLIBCProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// ---- Argument-vector runner of the high-availability library -----------------------------

TEST(ProcExecv, WaitingAndDetached) {
    TempDir dir;
    const std::string out = dir / "out";
    auto argv = [](const std::string &script) {
        return std::vector<std::string>{kSh, "-c", script};
    };
    auto run = [](const std::vector<std::string> &words, int wait) {
        std::vector<char *> args;
        for (const auto &word : words) {
            args.push_back(const_cast<char *>(word.c_str()));
        }
        args.push_back(nullptr);
        return TLIBCProcExecv(words[0].c_str(), args.data(), wait);
    };
    EXPECT_EQ(run(argv("exit 4"), 1), 4);
    EXPECT_EQ(run({kMissing}, 1), 255);
    MarkErrorState();
    EXPECT_EQ(run(argv("kill -9 $$"), 1), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_EXEC_FAILED);
    EXPECT_STREQ(TLIBCErrGetFile(), "proc_execv");

    const std::string script =
        "[ /dev/stdin -ef /dev/null ] && [ /dev/stdout -ef /dev/null ] &&"
        " [ /dev/stderr -ef /dev/null ] && echo null > " +
        out + "; [ $PPID != " + std::to_string(getpid()) + " ] && echo detached >> " + out;
    EXPECT_EQ(run(argv(script), 0), 0);
    EXPECT_EQ(AwaitFile(out, "detached\n"), "null\ndetached\n");
}

// ---- Descriptors a child sees, in an appliance -------------------------------------------

std::set<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::set<std::string> words;
    std::string word;
    while (in >> word) {
        words.insert(word);
    }
    return words;
}

TEST(ProcDescriptors, ChildrenSeeOnlyWhatTheirFlagsLeaveThem) {
    kelosim::ApplianceSpec layout;
    layout.files.push_back({.path = "/run/kelosdk/lock", .directory = true, .mode = 0755});
    kelosim::Appliance appliance(layout);
    auto r = appliance.Run({CORE_PROBE_BIN, "child-fds"});
    ASSERT_EQ(r.ExitCode(), 0) << r.out << r.err;
    auto lines = proc_test::Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
    char lock[16], pipe[16], plain[16], all[64];
    ASSERT_EQ(sscanf(lines[0].c_str(), "parent lock=%15s pipe=%15s plain=%15s all=%63[0-9 ]", lock,
                     pipe, plain, all),
              4)
        << lines[0];
    auto words = [](const std::optional<std::string> &text) {
        return text ? Words(*text) : std::set<std::string>{"(missing)"};
    };
    EXPECT_EQ(Words(all), (std::set<std::string>{"0", "1", "2", lock, pipe, plain}));
    // A pipe child never sees an earlier pipe nor a lock stream; a plain inheritable
    // descriptor of the caller passes.
    EXPECT_EQ(words(proc_test::After(lines[1], "popen ")),
              (std::set<std::string>{"0", "1", "2", plain}));
    // The descriptor-closing flag leaves the standard three only.
    EXPECT_EQ(lines[2], "execl-close-fds 0 1 2");
    // Otherwise inheritable descriptors of the caller pass (a pipe end stays inheritable
    // unless opened with "e"), but never a lock stream.
    EXPECT_EQ(words(proc_test::After(lines[3], "execl-standard ")),
              (std::set<std::string>{"0", "1", "2", pipe, plain}));
    EXPECT_EQ(words(proc_test::After(lines[4], "execv ")),
              (std::set<std::string>{"0", "1", "2", pipe, plain}));
    // Closing the first pipe ends its child normally; the parent is back to its three.
    EXPECT_EQ(lines[5], "closed 0 0 1 2");
}

// ---- An ignored SIGCHLD, in an appliance ------------------------------------------------

// A caller that ignores SIGCHLD would have the kernel reap every child before the wait: the
// children are kept waitable while they run and are waited for, and the caller's action is
// back afterwards.
TEST(ProcSigchld, AnIgnoredSigchldStillShowsTheExitCode) {
    struct Case {
        const char *how;
        const char *action;  // as the probe shows the caller's action
    };
    const Case cases[] = {{"ign", "ign"}, {"nocldwait", "dfl+nocldwait"}};
    kelosim::Appliance appliance(kelosim::ApplianceSpec{});
    for (const auto &c : cases) {
        auto r = appliance.Run({CORE_PROBE_BIN, "sigchld", c.how});
        ASSERT_EQ(r.ExitCode(), 0) << c.how << r.err;
        const std::string action = c.action;
        EXPECT_EQ(proc_test::Lines(r.out),
                  (std::vector<std::string>{"execl 3 " + action, "procexecl 3 " + action,
                                            "execv 3 " + action, "pclose 768 " + action}))
            << c.how;
    }
}

// A child that cannot be waited for, because someone else reaped it, is no success.
TEST(ProcSigchld, AChildReapedByTheCallerIsAFailedClose) {
    kelosim::Appliance appliance(kelosim::ApplianceSpec{});
    auto r = appliance.Run({CORE_PROBE_BIN, "reaped-pclose"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "pclose -1 0xE300\n");
}

// A pipe child whose stream cannot be made is ended, not waited for until it ends itself.
TEST(ProcPopen, AChildWithoutAStreamIsEndedAtOnce) {
    kelosim::Appliance appliance(kelosim::ApplianceSpec{});
    auto r = appliance.Run({CORE_PROBE_BIN, "popen-unstreamed"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "popen null 0x0900 at-once\n");
}

// An interrupted call is tried again, three calls in all; the caller's errno is kept. The
// probe interrupts the first calls of the C library itself.
TEST(ProcInterrupted, WriteAndReadAreTriedThreeTimes) {
    struct Case {
        const char *call;
        const char *interruptions;
        const char *out;
    };
    const Case cases[] = {
        {"write", "0", "result=1 calls=1 errno=77\n"},
        {"write", "2", "result=1 calls=3 errno=77\n"},
        {"write", "3", "result=-1 calls=3 errno=77\n"},
        {"fgets", "0", "result=line calls=1 errno=77\n"},
        {"fgets", "2", "result=line calls=3 errno=77\n"},
        {"fgets", "3", "result=null calls=3 errno=77\n"},
    };
    kelosim::Appliance appliance(kelosim::ApplianceSpec{});
    for (const auto &c : cases) {
        auto r = appliance.Run({IO_CALLS_PROBE_BIN, c.call, c.interruptions});
        EXPECT_EQ(r.ExitCode(), 0) << c.call << c.interruptions << r.err;
        EXPECT_EQ(r.out, c.out) << c.call << " interrupted " << c.interruptions << " times";
    }
}

}  // namespace
