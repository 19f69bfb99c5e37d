// Shared by the tests of the process operations and the file utilities: a private directory,
// whole-file reads and writes, and a child process that runs a check where it cannot disturb
// the test process (signal actions, environment, priority).
#ifndef TESTS_CORE_PROC_TEST_UTIL_H
#define TESTS_CORE_PROC_TEST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "key_value_test_util.h"

namespace proc_test {

// The key-value tests' private temporary directory serves here too.
using TempDir = kv_test::TempDir;

inline void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to five seconds for a file that a detached process writes, and returns its text.
inline std::string AwaitFile(const std::string &path, const std::string &ending = "\n") {
    for (int i = 0; i < 500; ++i) {
        std::string text = ReadFile(path);
        if (!text.empty() && text.ends_with(ending)) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadFile(path);
}

// The lines of text without their line breaks.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The text after prefix, or nullopt when text does not begin with it.
inline std::optional<std::string> After(const std::string &text, const std::string &prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return text.substr(prefix.size());
}

// True when message is "<file>:<line> <text>", as the library's syslog lines read.
inline bool IsSourceLine(const std::string &message, const std::string &file,
                         const std::string &text) {
    auto rest = After(message, file + ":");
    if (!rest) {
        return false;
    }
    std::size_t digits = rest->find_first_not_of("0123456789");
    return digits > 0 && digits != std::string::npos && rest->substr(digits) == " " + text;
}

// Runs check in a forked child and returns its exit code (-1 when it did not exit): 0 means
// the check held. The child leaves with _exit, so nothing of the test process runs twice.
inline int InChild(const std::function<int()> &check) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(check());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace proc_test

#endif
