/*
 * Builds a checksum list in memory, one line for each entry in the order given, and opens the list
 * file only after the last entry has been read and sampled. A file that cannot be read therefore
 * leaves an earlier list untouched.
 */
#include "release_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crc32.h"
#include "updater/boot/checksum.h"

namespace release {

bool WriteChecksumList(const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &entries,
                       bool trailer, std::string *error) {
    std::string text;
    long totalSize = 0, totalPosition = 0, totalSum = 0;
    for (const auto &[name, file] : entries) {
        const std::string path = dir + "/" + file;
        FILE *fp = fopen(path.c_str(), "rbe");
        std::uint32_t crc = 0;
        unsigned long long bytes = 0;
        const bool read = fp != nullptr && standins::Crc32Stream(fp, &crc, &bytes);
        // errno is saved before fclose, which may change it and spoil the reason given in the
        // message.
        const int err = errno;
        if (fp != nullptr) {
            fclose(fp);
        }
        if (!read) {
            *error = path + ": " + strerror(err);
            return false;
        }
        long position = -1, sum = 0, size = 0;
        if (int rc = CksumFileSample(path.c_str(), &position, &sum, &size); rc != 0) {
            char code[16];
            snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
            *error = path + ": cannot be sampled (" + code + ")";
            return false;
        }
        // The fourth field is the sum of the sampled size and the position, not the position
        // alone: a size of 1000 and a position of 200 are written as 1200. The second total below
        // adds up these sums.
        text += std::to_string(crc) + " " + std::to_string(bytes) + " " + name + " " +
                std::to_string(size + position) + " " + std::to_string(sum) + "\n";
        totalSize += size;
        totalPosition += size + position;
        totalSum += sum;
    }
    if (trailer) {
        text += "# Kelocksum " + std::to_string(totalSize) + " " + std::to_string(totalPosition) +
                " " + std::to_string(totalSum) + "\n";
    }
    const std::string listPath = dir + "/" + kChecksumListName;
    FILE *out = fopen(listPath.c_str(), "we");
    const bool written = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose flushes the buffer, so a full disk may show only there. It is called before written
    // is looked at, so the stream is closed even after a short write.
    if (out == nullptr || fclose(out) != 0 || !written) {
        *error = listPath + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace release
