// CRC-32 (the reflected 0xEDB88320 polynomial) over a stream, as the appliance's checksum
// tool reports it for "-o 3". Shared by the tool's stand-in and the release builder.
#ifndef TOOLS_STANDINS_CRC32_H
#define TOOLS_STANDINS_CRC32_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace standins {

inline std::uint32_t Crc32Update(std::uint32_t crc, const unsigned char *data, std::size_t len) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < len; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

// CRC and size of a whole stream; false on a read error.
inline bool Crc32Stream(FILE *fp, std::uint32_t *crc, unsigned long long *size) {
    unsigned char buf[65536];
    *crc = 0;
    *size = 0;
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        *crc = Crc32Update(*crc, buf, n);
        *size += n;
    }
    return ferror(fp) == 0;
}

}  // namespace standins

#endif
