/*
 * Runs a host program to completion and turns a failure to run or a non-zero status into an
 * exception carrying its output. Input goes through a pipe while stdout and stderr share one
 * scratch file, so a tool that prints a lot cannot block while its input is still being written.
 */
#include "host_exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/owners.h"

namespace kelosim {

void RunHostTool(const std::vector<std::string> &argv, const std::string &input) {
    char outName[] = "/dev/shm/kelosim-tool-XXXXXX";
    kelo::UniqueFd out(mkostemp(outName, O_CLOEXEC));
    if (!out) {
        throw std::runtime_error("kelosim: cannot create a scratch file: " +
                                 std::string(strerror(errno)));
    }
    // The descriptor keeps the nameless file alive, so nothing is left behind on any exit path.
    unlink(outName);
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("kelosim: pipe failed");
    }
    kelo::UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
    std::vector<char *> args;
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("kelosim: fork failed");
    }
    if (pid == 0) {
        dup2(inRead.get(), STDIN_FILENO);
        dup2(out.get(), STDOUT_FILENO);
        dup2(out.get(), STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    inRead.reset();
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(inWrite.get(), input.data() + done, input.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The tool sees end of input only now; waiting first would hang one that reads to the end.
    inWrite.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        // The child's writes moved the shared file offset, so reading uses explicit positions from
        // 0.
        while ((n = pread(out.get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::string cmd;
        for (const auto &arg : argv) {
            cmd += arg + " ";
        }
        // This is the raw wait status: exit code 1 shows as 256.
        throw std::runtime_error("kelosim: '" + cmd + "' failed (status " + std::to_string(status) +
                                 "): " + text);
    }
}

}  // namespace kelosim
