// Checksum-list lines computed independently of the program: the checksum tool's CRC-32 and
// size, the sample position (size + offset) and the sum of up to four bytes there.
#ifndef TESTS_UPDATER_CHECKSUM_FIXTURE_H
#define TESTS_UPDATER_CHECKSUM_FIXTURE_H

#include <sstream>
#include <string>

#include "crc32.h"

namespace updater_test {

inline std::uint32_t Crc32(const std::string &content) {
    return standins::Crc32Update(0, reinterpret_cast<const unsigned char *>(content.data()),
                                 content.size());
}

inline std::string Entry(const std::string &name, const std::string &content, long offset) {
    long sum = 0;
    for (long i = offset; i < offset + 4 && i < static_cast<long>(content.size()); ++i) {
        sum += static_cast<unsigned char>(content[static_cast<std::size_t>(i)]);
    }
    std::ostringstream line;
    line << Crc32(content) << " " << content.size() << " " << name << " "
         << static_cast<long>(content.size()) + offset << " " << sum << "\n";
    return line.str();
}

}  // namespace updater_test

#endif
