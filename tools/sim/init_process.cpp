#include "appliance_impl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_paths.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

constexpr const char *kCommandPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The appliance's first process is the parent of every orphan in it, and reaps them while it
// waits for the command; -1 when the command cannot be waited for.
int AwaitCommand(pid_t child) {
    int status = 0, commandStatus = -1;
    for (;;) {
        pid_t done = waitpid(-1, &status, 0);
        if (done == child) {
            commandStatus = status;
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
    }
    return commandStatus;
}

void EndStrays() {
    int status = 0;
    kill(-1, SIGKILL);  // stray children of the program; none outlives the appliance
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}

std::vector<std::string> CommandEnvironment(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> env = {kCommandPath, "HOME=/root", "LANG=C"};
    // A report on the command's standard error would pass unseen by a test that does not
    // read it; in a file the simulator finds it after the run. The test command's own
    // options stay; the last log_path wins.
    std::string reports = std::string(kSimDirInside) + "/" + kSanitizerReportPrefix;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *value = getenv(name);
        std::string options = value != nullptr && *value != '\0' ? value + std::string(":") : "";
        env.push_back(std::string(name) + "=" + options + "log_path=" + reports);
    }
    if (const char *value = getenv("LSAN_OPTIONS")) {
        env.push_back(std::string("LSAN_OPTIONS=") + value);
    }
    for (const auto &[name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

[[noreturn]] void ExecCommand(const std::vector<std::string> &argv, const std::string &argv0,
                              const std::vector<std::string> &env) {
    std::vector<char *> args, envp;
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::string path = argv[0];
    if (!argv0.empty()) {
        args[0] = const_cast<char *>(argv0.c_str());
    }
    for (const auto &entry : env) {
        envp.push_back(const_cast<char *>(entry.c_str()));
    }
    envp.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), args.data(), envp.data());
    dprintf(STDERR_FILENO, "kelosim: cannot execute %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
}

}  // namespace

// The appliance's first process: lays out the root, starts the command, records what
// the program left behind and ends, taking every process and mount of the appliance
// with it.
void Appliance::Impl::InitMain(const std::vector<std::string> &argv, const RunOptions &opts,
                               int outFd, int errFd) {
    std::string errorFile = W("state/error");
    try {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            throw Fail("make mounts private");
        }
        SetUpRoot();
        BringUpLoopback();
        sethostname(layout.hostname.c_str(), layout.hostname.size());
        pid_t child = fork();
        if (child < 0) {
            throw Fail("fork");
        }
        if (child == 0) {
            StartCommand(argv, opts, outFd, errFd);
        }
        RecordRun(AwaitCommand(child));
        EndStrays();
        CopyOut();
        _exit(0);
    } catch (const std::exception &e) {
        WriteWhole(errorFile, e.what(), 0600);
        _exit(1);
    }
}

void Appliance::Impl::StartCommand(const std::vector<std::string> &argv, const RunOptions &opts,
                                   int outFd, int errFd) {
    try {
        EnterRoot(opts.cwd);
    } catch (const std::exception &e) {
        dprintf(errFd, "%s\n", e.what());
        _exit(126);
    }
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    closefrom(STDERR_FILENO + 1);
    ExecCommand(argv, opts.argv0, CommandEnvironment(opts.env));
}

void Appliance::Impl::EnterRoot(const std::string &cwd) {
    if (chroot(W("root").c_str()) != 0 || chdir("/") != 0) {
        throw Fail("chroot");
    }
    for (const auto &device : devices) {
        if (device.block && !device.mountPoint.empty()) {
            fs::create_directories(device.mountPoint);
            Mount("/dev/" + device.name, device.mountPoint, device.fsType.c_str(),
                  device.readOnly ? MS_RDONLY : 0);
        }
    }
    if (chdir(cwd.c_str()) != 0) {
        throw Fail("chdir " + cwd);
    }
}

}  // namespace kelosim
