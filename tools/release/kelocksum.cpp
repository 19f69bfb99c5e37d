// kelocksum: writes the checksum list of a release directory, as the appliance's lists are
// written: for each file the checksum tool's line (CRC-32, size, name), the sample position
// and the sample sum; with --trailer, a closing line of totals.
//
//   kelocksum [--trailer] DIR NAME...      writes DIR/checksum.kelo
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crc32.h"
#include "updater/boot/checksum.h"

int main(int argc, char **argv) {
    int first = 1;
    bool trailer = false;
    if (argc > 1 && strcmp(argv[1], "--trailer") == 0) {
        trailer = true;
        first = 2;
    }
    if (argc - first < 2) {
        fprintf(stderr, "usage: kelocksum [--trailer] DIR NAME...\n");
        return 2;
    }
    std::string dir = argv[first];
    std::string text;
    long totalSize = 0, totalPosition = 0, totalSum = 0;
    for (int i = first + 1; i < argc; ++i) {
        std::string path = dir + "/" + argv[i];
        FILE *fp = fopen(path.c_str(), "rb");
        std::uint32_t crc = 0;
        unsigned long long bytes = 0;
        if (fp == nullptr || !standins::Crc32Stream(fp, &crc, &bytes)) {
            fprintf(stderr, "kelocksum: %s: %s\n", path.c_str(), strerror(errno));
            if (fp != nullptr) {
                fclose(fp);
            }
            return 1;
        }
        fclose(fp);
        long position = -1, sum = 0, size = 0;
        if (int rc = CksumFileSample(path.c_str(), &position, &sum, &size); rc != 0) {
            fprintf(stderr, "kelocksum: cannot sample %s (0x%04X)\n", path.c_str(), rc);
            return 1;
        }
        text += std::to_string(crc) + " " + std::to_string(bytes) + " " + argv[i] + " " +
                std::to_string(size + position) + " " + std::to_string(sum) + "\n";
        totalSize += size;
        totalPosition += size + position;
        totalSum += sum;
    }
    if (trailer) {
        text += "# Kelocksum " + std::to_string(totalSize) + " " + std::to_string(totalPosition) +
                " " + std::to_string(totalSum) + "\n";
    }
    std::string listPath = dir + "/" + kChecksumListName;
    FILE *out = fopen(listPath.c_str(), "w");
    if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size() ||
        fclose(out) != 0) {
        fprintf(stderr, "kelocksum: cannot write %s\n", listPath.c_str());
        return 1;
    }
    return 0;
}
