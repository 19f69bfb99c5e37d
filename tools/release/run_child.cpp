#include "run_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/owners.h"
#include "updater/base/read_to_end.h"

namespace release {

namespace {

constexpr int kCannotExecuteStatus = 127;  // as a shell reports a program it cannot start
constexpr char kDevNull[] = "/dev/null";

// A started child, waited for when it goes out of scope unless Wait has already reaped it.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        int status = 0;
        (void)Wait(&status);
    }

    // The child's wait status in *status: false when there is no child or the wait failed.
    bool Wait(int *status) {
        const pid_t pid = std::exchange(pid_, -1);
        if (pid <= 0) {
            return false;
        }
        pid_t done;
        do {
            done = waitpid(pid, status, 0);
        } while (done < 0 && errno == EINTR);
        return done == pid;
    }

  private:
    pid_t pid_;
};

// The child's end of its standard output, and the tool's end of a capture: both invalid when
// the output stays the tool's own. False when either cannot be made.
bool OpenOutput(const ChildOutput &output, kelo::UniqueFd *childEnd, kelo::UniqueFd *toolEnd) {
    if (output.captured != nullptr) {
        output.captured->clear();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        toolEnd->reset(ends[0]);
        childEnd->reset(ends[1]);
    } else if (!output.newFile.empty()) {
        childEnd->reset(
            open(output.newFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!*childEnd) {
            return false;
        }
    }
    return true;
}

// Puts fd on a standard descriptor of the child, where it survives the exec.
void Connect(int fd, int target) {
    if (fd < 0) {
        return;
    }
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// Between fork and exec: only system calls. Every other descriptor is close-on-exec.
[[noreturn]] void RunProgram(char *const args[], int outputFd, int errorFd) {
    Connect(outputFd, STDOUT_FILENO);
    Connect(errorFd, STDERR_FILENO);
    execv(args[0], args);
    _exit(kCannotExecuteStatus);
}

}  // namespace

bool RunChild(const std::vector<std::string> &argv, const ChildOutput &output) {
    if (argv.empty()) {
        return false;
    }
    kelo::UniqueFd childOut, toolIn, childErr;
    if (!OpenOutput(output, &childOut, &toolIn)) {
        return false;
    }
    if (output.discardErrors) {
        // Without "/dev/null" the errors stay the tool's own: no reason to give up the run.
        childErr.reset(open(kDevNull, O_WRONLY | O_CLOEXEC));
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        RunProgram(args.data(), childOut.get(), childErr.get());
    }
    Child child(pid);
    // The child holds its own copies; the capture ends only once every writer's copy is closed.
    childOut.reset();
    childErr.reset();
    if (pid < 0) {
        return false;
    }
    const bool readAll = !toolIn || UPDTReadToEnd(toolIn.get(), output.captured);
    // A child still writing to a reader that gave up ends on the broken pipe, not blocked.
    toolIn.reset();
    int status = 0;
    return child.Wait(&status) && WIFEXITED(status) && WEXITSTATUS(status) == 0 && readAll;
}

}  // namespace release
