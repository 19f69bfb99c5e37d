// Shared by the tests of the key-value configuration files: a private directory, whole-file
// reads and writes, and a child process that runs as an unprivileged user.
#ifndef TESTS_CORE_KEY_VALUE_TEST_UTIL_H
#define TESTS_CORE_KEY_VALUE_TEST_UTIL_H

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv_test {

class TempDir {
  public:
    // Throws when the directory cannot be made: an empty path would turn every name into
    // one under "/", and a test would write the host's own system paths.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                                     strerror(errno));
        }
        path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // Every name in the directory, sorted: shows a leftover temporary file.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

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

inline struct stat Stat(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

inline constexpr uid_t kNobody = 65534;

// Runs body in a child process that has given up root for the user nobody, so permission
// checks apply as they do to any unprivileged program. Returns what body returned, or a text
// that says why the child could not run it.
inline std::string RunAsNobody(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = "could not become nobody";
        if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
            out = body();
        }
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

}  // namespace kv_test

#endif
