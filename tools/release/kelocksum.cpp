// kelocksum: writes the checksum list of a release directory, as the appliance's lists are
// written: for each file the checksum tool's line (CRC-32, size, name), the sample position
// and the sample sum; with --trailer, a closing line of totals.
//
//   kelocksum [--trailer] DIR NAME...      writes DIR/checksum.kelo
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "release_list.h"

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf(
            "usage: kelocksum [--trailer] DIR NAME...\n"
            "  writes DIR/checksum.kelo with a line for each NAME of DIR (CRC-32, size,\n"
            "  name, sample position, sample sum); --trailer adds the line of totals\n");
        return 0;
    }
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
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = first + 1; i < argc; ++i) {
        entries.emplace_back(argv[i], argv[i]);
    }
    std::string error;
    if (!release::WriteChecksumList(argv[first], entries, trailer, &error)) {
        fprintf(stderr, "kelocksum: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
