// bench_run: runs a command (the updater) and reports, one "NAME VALUE" line each:
//   wall_ms        the command's wall time
//   self_hwm_kib   its own peak resident memory (VmHWM, read every 2 ms while it runs: the
//                  last reading before it ends)
//   tree_rss_kib   the peak of it and every child it waited for (wait4's ru_maxrss)
//   record MS TEXT each new record of the progress file, MS after the start
//   exit STATUS
// Times are CLOCK_MONOTONIC, so "xz_exit" lines that the extractor's wrapper writes with the
// same clock can be set against them ("start_ns" gives the origin).
//
//   bench_run PROGRESS_FILE -- COMMAND [ARG...]
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long Hwm(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, nullptr, 10);
        }
    }
    fclose(f);
    return kib;
}

// The record at the start of the progress file: up to its first blank.
std::string Record(const char *path) {
    char buffer[64] = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t end = text.find_first_of(" \n");
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: bench_run PROGRESS_FILE -- COMMAND [ARG...]\n");
        return 2;
    }
    const char *progress = argv[1];
    std::string dir = progress;
    dir = dir.substr(0, dir.rfind('/'));
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        perror("bench_run: inotify");
        return 1;
    }
    const long long start = NowNs();
    printf("start_ns %lld\n", start);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    if (pid < 0) {
        perror("bench_run: fork");
        return 1;
    }
    std::string last;
    long hwm = -1;
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) {
            break;
        }
        long now = Hwm(pid);
        hwm = now > hwm ? now : hwm;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 2) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
            std::string record = Record(progress);
            if (!record.empty() && record != last) {
                printf("record %.3f %s\n", static_cast<double>(NowNs() - start) / 1e6,
                       record.c_str());
                last = record;
            }
        }
    }
    const long long end = NowNs();
    std::string record = Record(progress);
    if (!record.empty() && record != last) {
        printf("record %.3f %s\n", static_cast<double>(end - start) / 1e6, record.c_str());
    }
    printf("wall_ms %.3f\n", static_cast<double>(end - start) / 1e6);
    printf("self_hwm_kib %ld\n", hwm);
    printf("tree_rss_kib %ld\n", usage.ru_maxrss);
    printf("exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
