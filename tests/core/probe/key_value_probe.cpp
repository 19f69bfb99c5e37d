// key_value_probe: runs one key-value file operation and prints its result with the error
// state, for tests that need a file system in a state the host must not be put in (full,
// read-only). Runs inside a simulated appliance.
//   key_value_probe set PATH KEY VALUE [FORMAT]
//   key_value_probe replace PATH OLD NEW
//   key_value_probe check PATH KEY EXPECTED DEFAULT
//   key_value_probe fill PATH        writes PATH until its file system is full
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"

namespace {

int Report(int result) {
    printf("result=%d code=0x%04X file=%s\n", result, TLIBCErrGet(),
           TLIBCErrGetFile() != nullptr ? TLIBCErrGetFile() : "");
    return 0;
}

// Fills the file system with big writes, then single bytes, until nothing more fits.
int Fill(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    std::vector<char> chunk(1 << 16, 'f');
    long long total = 0;
    for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}}) {
        ssize_t n;
        while ((n = write(fd, chunk.data(), size)) > 0) {
            total += n;
        }
        if (errno != ENOSPC) {
            perror("write");
            return 1;
        }
    }
    fsync(fd);
    close(fd);
    printf("filled=%lld\n", total);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "set") == 0) {
        return Report(
            TLIBCFileSetKeyValue(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr));
    }
    if (argc == 5 && strcmp(argv[1], "replace") == 0) {
        return Report(TLIBCFileReplaceSubStr(argv[2], argv[3], argv[4]));
    }
    if (argc == 6 && strcmp(argv[1], "check") == 0) {
        return Report(TLIBCFileCheckKeyValue(argv[2], argv[3], argv[4], atoi(argv[5])));
    }
    if (argc == 3 && strcmp(argv[1], "fill") == 0) {
        return Fill(argv[2]);
    }
    fprintf(stderr, "usage: key_value_probe set|replace|check|fill ...\n");
    return 2;
}
