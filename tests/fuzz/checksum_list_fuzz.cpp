// The checksum-list verifier on arbitrary list content. Runs inside a simulated appliance
// (the verifier makes its scratch file under "/run" and uses the checksum tool), over a
// directory holding a regular file, an empty file, a link inside, a link outside and a FIFO.
// Beyond not crashing: a list the verifier accepts names only files inside the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/boot/checksum.h"

namespace {

constexpr const char kDir[] = "/tmp/fuzz-cksum";

void Write(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        abort();
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    mkdir(kDir, 0755);
    std::string dir = kDir;
    Write(dir + "/zImage", "kernel bytes", 12);
    Write(dir + "/empty", "", 0);
    Write("/tmp/outside", "outside", 7);
    symlink("zImage", (dir + "/inside").c_str());
    symlink("/tmp/outside", (dir + "/outside").c_str());
    mkfifo((dir + "/fifo").c_str(), 0644);
    return 0;
}

namespace {

// Every entry before a trailer of an accepted list names a file that resolves inside kDir.
void CheckAcceptedEntries(const std::string &list) {
    char dirReal[PATH_MAX];
    if (realpath(kDir, dirReal) == nullptr) {
        abort();
    }
    std::string prefix = std::string(dirReal) + "/";
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        std::string line = list.substr(start, end == std::string::npos ? end : end - start);
        line = line.substr(0, line.find('\0'));
        start = end == std::string::npos ? list.size() : end + 1;
        if (!line.empty() && line[0] == '#') {
            return;
        }
        std::size_t pos = 0;
        std::string field;
        for (int i = 0; i < 3; ++i) {
            pos = line.find_first_not_of(" \t", pos);
            if (pos == std::string::npos) {
                return;
            }
            std::size_t stop = line.find_first_of(" \t", pos);
            field = line.substr(pos, stop == std::string::npos ? stop : stop - pos);
            pos = stop;
        }
        char real[PATH_MAX];
        std::string path = std::string(kDir) + "/" + field;
        if (realpath(path.c_str(), real) != nullptr && std::string(real).rfind(prefix, 0) != 0) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Write(std::string(kDir) + "/checksum.kelo", data, size);
    if (CksumCheckDir(kDir) == 0) {
        CheckAcceptedEntries(std::string(reinterpret_cast<const char *>(data), size));
    }
    return 0;
}
