/*
 * Finds a program by name, runs it to its end and returns its exit status with what it printed.
 * RunProgram resolves argv[0] through Find, drains the program's output until end of file and only
 * then closes the pipe to collect the wait status.
 */
#include "host_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/core.h"
#include "core/owners.h"

namespace blocklog {

namespace {

constexpr char kSystemDirs[] = "/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";

std::string Find(const std::string &name) {
    const char *path = std::getenv("PATH");
    // The system directories come last, so a program on the caller's PATH wins. With PATH unset
    // the list starts with a colon, and the empty part before it is skipped.
    const std::string dirs = std::string(path != nullptr ? path : "") + ":" + kSystemDirs;
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = dirs.substr(begin, end - begin);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        begin = end + 1;
    }
    throw std::runtime_error("program " + name + " not found");
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string> &argv) {
    const std::string program = Find(argv.at(0));
    std::vector<char *> args;
    for (const std::string &word : argv) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    // The null pointer ends the vector. The other pointers borrow the strings of argv, which
    // outlive the call.
    args.push_back(nullptr);
    kelo::UniquePipe pipe(TLIBCProcPopenV(program.c_str(), "rBe", args.data()));
    if (!pipe) {
        throw std::runtime_error("cannot start " + program);
    }
    ProgramResult result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pipe.close();
    if (status < 0) {
        throw std::runtime_error("cannot wait for " + program);
    }
    // A program ended by signal 9 gives 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Asking for 2 lines of "a\nb\nc" gives "a\nb\n"; a last line without a newline is taken whole.
std::string FirstLines(const std::string &text, std::size_t lines) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < lines && end < text.size(); ++i) {
        const std::size_t newline = text.find('\n', end);
        end = newline == std::string::npos ? text.size() : newline + 1;
    }
    return text.substr(0, end);
}

}  // namespace blocklog
