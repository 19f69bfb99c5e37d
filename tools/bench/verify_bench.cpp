// verify_bench DIR: the program's verification of a directory against its checksum list,
// timed: "verify_ms MS result R".
#include <cstdio>
#include <ctime>

#include "updater/boot/checksum.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: verify_bench DIR\n");
        return 2;
    }
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    int result = KELOBootVerifyPatch(argv[1]);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("verify_ms %.3f result %d\n",
           static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
               static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6,
           result);
    return result == 0 ? 0 : 1;
}
