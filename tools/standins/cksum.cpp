// Stand-in for the appliance's "/usr/bin/cksum": with "-o 3" prints, for each file,
// "<CRC-32> <size in bytes> <name as passed>". Other forms are refused, so a caller that
// expects another output shows up in the tests.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crc32.h"

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[1], "-o") != 0 || strcmp(argv[2], "3") != 0) {
        fprintf(stderr, "usage: cksum -o 3 file ...\n");
        return 1;
    }
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        FILE *fp = fopen(argv[i], "rb");
        std::uint32_t crc;
        unsigned long long size;
        if (fp == nullptr || !standins::Crc32Stream(fp, &crc, &size)) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        } else {
            printf("%u %llu %s\n", crc, size, argv[i]);
        }
        if (fp != nullptr) {
            fclose(fp);
        }
    }
    return status;
}
