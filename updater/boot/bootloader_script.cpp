#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/boot/boot_steps.h"
#include "updater/log.h"
#include "updater/run_command.h"
#include "updater/updater.h"

namespace {

constexpr char kStepName[] = "KELORedBootUpdCheckAndApply";
constexpr char kScript[] = "uboot_do_upd.sh";
constexpr char kShell[] = "/bin/sh";
constexpr char kGroupFlag[] = "-g";
constexpr int kCannotExecuteStatus = 127;

// Runs argv in the current directory with the updater's environment and standard streams,
// and waits: the wait status, or -1 when the program cannot be started or waited for. A
// program that cannot be started is told apart from one that exits with any status of its
// own: the child reports a failed exec through a pipe that a successful exec closes.
int RunAndWait(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    kelo::UniqueFd reportIn(ends[0]), reportOut(ends[1]);
    pid_t pid = TLIBCProcFork(0);
    if (pid == 0) {
        // Nothing of the updater's but the standard streams reaches the script; the report
        // pipe stays open only until the exec succeeds.
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(args[0], args.data());
        int err = errno;
        (void)TLIBCProcWrite(reportOut.get(), &err, sizeof err);
        _exit(kCannotExecuteStatus);
    }
    reportOut.reset();
    if (pid < 0) {
        return -1;
    }
    int execError = 0;
    ssize_t reported;
    do {
        reported = read(reportIn.get(), &execError, sizeof execError);
    } while (reported < 0 && errno == EINTR);
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0 || reported != 0) {
        return -1;
    }
    return status;
}

}  // namespace

int UPDTRunBootLoaderScript() {
    if (access(kScript, F_OK) != 0) {
        UPDT_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", kStepName, __LINE__, kScript);
        return 0;
    }
    std::vector<std::string> argv = {kShell, kScript};
    if (UPDTGroupUpdate) {
        argv.emplace_back(kGroupFlag);
    }
    const std::string command = UPDTCommandText(argv);
    int status = RunAndWait(argv);
    if (status < 0) {
        UPDT_LOG_ERR("%s(%d):Execute %s Error", kStepName, __LINE__, command.c_str());
        UPDT_LOG_ERR("fail to check if the uboot update is needed");
        return -1;
    }
    // The script decides by itself whether the boot loader needs an update; whatever it
    // reports, the update goes on.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        UPDT_LOG_ERR("%s(%d): %s exited with status %d, ignored", kStepName, __LINE__,
                     command.c_str(), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        UPDT_LOG_ERR("%s(%d): %s ended by signal %d, ignored", kStepName, __LINE__, command.c_str(),
                     WTERMSIG(status));
    }
    return 0;
}
