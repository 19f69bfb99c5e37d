// simhold flock PATH -- COMMAND [ARG...]
//   Takes an exclusive flock on PATH (creating it), runs COMMAND while holding it, releases
//   it and exits with the command's exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/owners.h"

int main(int argc, char **argv) {
    if (argc < 5 || strcmp(argv[1], "flock") != 0 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: simhold flock PATH -- COMMAND [ARG...]\n");
        return 2;
    }
    kelo::UniqueFd fd(open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) {
        perror("simhold: flock");
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[4], argv + 4);
        perror("simhold: exec");
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    flock(fd.get(), LOCK_UN);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
