// xz_timed: stands at the extractor's path in the benchmark's appliance and runs the real one
// ("/usr/bin/xz.real") with the same arguments; when it has ended, appends
// "xz_exit NS MAXRSS_KIB" (CLOCK_MONOTONIC) to "/tmp/bench.xz" and ends with its status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int, char **argv) {
    pid_t pid = fork();
    if (pid == 0) {
        argv[0] = const_cast<char *>("xz");
        execv("/usr/bin/xz.real", argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return 1;
    }
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    int fd = open("/tmp/bench.xz", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dprintf(fd, "xz_exit %lld %ld\n",
                static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec, usage.ru_maxrss);
        close(fd);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
