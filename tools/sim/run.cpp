#include "appliance_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim_paths.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

RunResult Appliance::Run(const std::vector<std::string> &argv, const RunOptions &options) {
    Impl &im = *impl_;
    RunResult result;
    im.ClearRunState();
    if (im.layout.machine == ApplianceSpec::Machine::Virtual) {
        im.RunVirtual(argv, options, result);
    } else {
        im.RunCommand(argv, options, result);
    }
    if (auto error = ReadWhole(im.W("state/error")); error && !error->empty()) {
        throw std::runtime_error(*error);
    }
    im.ReadRecords(result);
    im.ThrowOnSanitizerReports(argv);
    return result;
}

void Appliance::Impl::RunCommand(const std::vector<std::string> &argv, const RunOptions &options,
                                 RunResult &result) {
    kelo::UniqueFd out(
        open(W("state/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kelo::UniqueFd err(
        open(W("state/stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) {
        throw Fail("cannot create output files");
    }
    pid_t relay = StartRelay(argv, options, out.get(), err.get());
    AwaitRelay(relay, options.timeout, result);
    DrainSyslog(result.syslog);
    ReadInstallFlagWrites(result);
}

void Appliance::Impl::ClearRunState() {
    for (const char *name : {"state/error", "state/status", "state/mounts", "state/semaphores"}) {
        unlink(W(name).c_str());
    }
    for (const auto &entry : fs::directory_iterator(W("sim"))) {
        fs::remove_all(entry.path());
    }
}

pid_t Appliance::Impl::StartRelay(const std::vector<std::string> &argv, const RunOptions &options,
                                  int out, int err) {
    pid_t parent = getpid();
    pid_t relay = fork();
    if (relay < 0) {
        throw Fail("fork");
    }
    if (relay == 0) {
        RelayMain(parent, argv, options, out, err);
    }
    return relay;
}

void Appliance::Impl::RelayMain(pid_t parent, const std::vector<std::string> &argv,
                                const RunOptions &options, int out, int err) {
    // The relay enters the new namespaces; its child is the appliance's first process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNET) != 0) {
        WriteWhole(W("state/error"),
                   std::string("kelosim: cannot create namespaces: ") + strerror(errno), 0600);
        _exit(1);
    }
    pid_t init = fork();
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int outFd = dup(out), errFd = dup(err);
        InitMain(argv, options, outFd, errFd);
    }
    int status = 0;
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void Appliance::Impl::AwaitRelay(pid_t relay, std::chrono::seconds timeout, RunResult &result) {
    kelo::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, relay, 0)));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool finished = false;
    while (!finished) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            kill(relay, SIGKILL);
            break;
        }
        pollfd fds[2] = {{syslogSocket.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = poll(fds, pidfd ? 2 : 1, static_cast<int>(std::min<long long>(left, 200)));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            DrainSyslog(result.syslog);
        }
        int status;
        if (waitpid(relay, &status, WNOHANG) == relay) {
            finished = true;
        }
    }
    if (!finished) {
        int status;
        waitpid(relay, &status, 0);
    }
}

void Appliance::Impl::ThrowOnSanitizerReports(const std::vector<std::string> &argv) const {
    std::string reports;
    for (const auto &entry : fs::directory_iterator(W("sim"))) {
        std::string name = entry.path().filename();
        if (name.rfind(std::string(kSanitizerReportPrefix) + ".", 0) == 0) {
            reports += "---- " + name + "\n" + ReadWhole(entry.path()).value_or("(unreadable)");
        }
    }
    if (!reports.empty()) {
        throw std::runtime_error("kelosim: a sanitizer reported during the run of " + argv[0] +
                                 "; the run fails whatever it returned:\n" + reports);
    }
}

}  // namespace kelosim
