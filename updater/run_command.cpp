#include "updater/run_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/core.h"
#include "core/owners.h"

namespace {

// As a shell reports them: a program that cannot be started, and a command ended by a signal.
constexpr int kCannotExecuteStatus = 127;
constexpr int kSignalStatusBase = 128;
constexpr int kNotRun = -1;

// The message names the shell-line runner whose work this takes over, so the update log
// reads the same whichever way a command was run.
constexpr char kRunnerName[] = "UPDTExecute";

void LogFailure(int line, const std::string &text, int ret) {
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, line,
           kRunnerName, line, text.c_str(), ret);
}

[[noreturn]] void RunChild(char *const args[], int outputFd) {
    if (outputFd >= 0) {
        if (outputFd == STDOUT_FILENO) {
            fcntl(outputFd, F_SETFD, 0);
        } else {
            dup2(outputFd, STDOUT_FILENO);
        }
    }
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execv(args[0], args);
    _exit(kCannotExecuteStatus);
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

int UPDTRunCommand(const std::vector<std::string> &argv, const CommandOutput &output) {
    if (argv.empty()) {
        return -1;
    }
    const std::string text = UPDTCommandText(argv, output);
    kelo::UniqueFd out;
    if (output.redirect != OutputRedirect::None) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                    (output.redirect == OutputRedirect::Append ? O_APPEND : O_TRUNC);
        out.reset(open(output.path.c_str(), flags, 0666));
        if (!out) {
            LogFailure(__LINE__, text, kNotRun);
            return -1;
        }
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = TLIBCProcFork(0);
    if (pid == 0) {
        RunChild(args.data(), out.get());
    }
    out.reset();
    if (pid < 0) {
        LogFailure(__LINE__, text, kNotRun);
        return -1;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        LogFailure(__LINE__, text, kNotRun);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A signal is a failure too: the command did not finish its work.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
    LogFailure(__LINE__, text, ret);
    return -1;
}
