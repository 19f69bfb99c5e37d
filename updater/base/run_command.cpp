#include "updater/base/run_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/read_to_end.h"

namespace {

// As a shell reports them: a program that cannot be started, and a command ended by a signal.
constexpr int kCannotExecuteStatus = 127;
constexpr int kSignalStatusBase = 128;
constexpr int kNotRun = -1;

// The message names the shell-line runner whose work this takes over, so the update log
// reads the same whichever way a command was run.
constexpr char kRunnerName[] = "UPDTExecute";

void LogFailure(CommandLog log, int line, const std::string &text, int ret) {
    if (log == CommandLog::None) {
        return;
    }
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, line,
           kRunnerName, line, text.c_str(), ret);
}

// Every descriptor above the standard three is closed by the exec; the report pipe stays
// open until then, so a failed exec can tell the parent so, apart from any exit status the
// program itself might choose.
[[noreturn]] void RunChild(char *const args[], int outputFd, int reportFd) {
    if (outputFd >= 0) {
        if (outputFd == STDOUT_FILENO) {
            fcntl(outputFd, F_SETFD, 0);
        } else {
            dup2(outputFd, STDOUT_FILENO);
        }
    }
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(args[0], args);
    int err = errno;
    (void)TLIBCProcWrite(reportFd, &err, sizeof err);
    _exit(kCannotExecuteStatus);
}

// True when the child reported a failed exec; a successful exec closes the pipe unread.
bool ExecFailed(int reportFd) {
    int err = 0;
    ssize_t n;
    do {
        n = read(reportFd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

// The whole run: the child's standard output goes to the file that output names, or into
// *captured when it is given. Every outcome of the command is judged here and nowhere else;
// *waitStatus, when given, gets the wait status of a command that ran, or -1 when it could
// not be started, forked or waited for.
int Run(const std::vector<std::string> &argv, const CommandOutput &output, std::string *captured,
        CommandLog log, int *waitStatus = nullptr) {
    if (waitStatus != nullptr) {
        *waitStatus = -1;
    }
    if (argv.empty()) {
        return -1;
    }
    const std::string text = UPDTCommandText(argv, output);
    kelo::UniqueFd childOut, parentIn;
    if (captured != nullptr) {
        captured->clear();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            LogFailure(log, __LINE__, text, kNotRun);
            return -1;
        }
        parentIn.reset(ends[0]);
        childOut.reset(ends[1]);
    } else if (output.redirect != OutputRedirect::None && output.fd >= 0) {
        childOut.reset(fcntl(output.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!childOut) {
            LogFailure(log, __LINE__, text, kNotRun);
            return -1;
        }
    } else if (output.redirect != OutputRedirect::None) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                    (output.redirect == OutputRedirect::Append ? O_APPEND : O_TRUNC);
        childOut.reset(open(output.path.c_str(), flags, 0666));
        if (!childOut) {
            LogFailure(log, __LINE__, text, kNotRun);
            return -1;
        }
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);

    int reportEnds[2];
    if (pipe2(reportEnds, O_CLOEXEC) != 0) {
        LogFailure(log, __LINE__, text, kNotRun);
        return -1;
    }
    kelo::UniqueFd reportIn(reportEnds[0]), reportOut(reportEnds[1]);

    pid_t pid = TLIBCProcFork(0);
    if (pid == 0) {
        RunChild(args.data(), childOut.get(), reportOut.get());
    }
    // The child holds its own copies; the reader sees the end of the output (and of the
    // report) only once every writer's copy is closed.
    childOut.reset();
    reportOut.reset();
    if (pid < 0) {
        LogFailure(log, __LINE__, text, kNotRun);
        return -1;
    }
    bool started = !ExecFailed(reportIn.get());
    bool readAll = !parentIn || UPDTReadToEnd(parentIn.get(), captured);
    // A child still writing to a reader that gave up ends on the broken pipe, not blocked.
    parentIn.reset();
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // No wait status (a caller that let the kernel reap children) proves nothing: a failure.
    if (done < 0 || !readAll) {
        LogFailure(log, __LINE__, text, kNotRun);
        return -1;
    }
    if (waitStatus != nullptr && started) {
        *waitStatus = status;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A signal is a failure too: the command did not finish its work.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
    LogFailure(log, __LINE__, text, ret);
    return -1;
}

}  // namespace

std::string UPDTCommandText(const std::vector<std::string> &argv, const CommandOutput &output) {
    std::string text;
    for (const auto &word : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    if (output.redirect == OutputRedirect::Truncate) {
        text += " > " + output.path;
    } else if (output.redirect == OutputRedirect::Append) {
        text += " >> " + output.path;
    }
    return text;
}

int UPDTRunCommand(const std::vector<std::string> &argv, const CommandOutput &output,
                   CommandLog log) {
    return Run(argv, output, nullptr, log);
}

int UPDTRunCommandStatus(const std::vector<std::string> &argv) {
    int status = -1;
    (void)Run(argv, {}, nullptr, CommandLog::None, &status);
    return status;
}

int UPDTRunCommand(const std::vector<std::string> &argv, std::string *text, CommandLog log) {
    return text != nullptr ? Run(argv, {}, text, log) : -1;
}

int UPDTRunCommand(const std::vector<std::string> &argv, std::vector<std::string> *lines,
                   CommandLog log) {
    if (lines == nullptr) {
        return -1;
    }
    std::string text;
    int result = Run(argv, {}, &text, log);
    lines->clear();
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines->push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return result;
}
