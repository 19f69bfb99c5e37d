// CRC-32 (the reflected 0xEDB88320 polynomial) over a stream, as the appliance's checksum
// tool reports it for "-o 3". Shared by the tool's stand-in and the release builder.
#ifndef TOOLS_STANDINS_CRC32_H
#define TOOLS_STANDINS_CRC32_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace standins {

// Eight bytes at a step ("slicing by 8"), as fast checksum tools do: the same CRC as one byte
// at a time, several times faster.
inline std::uint32_t Crc32Update(std::uint32_t crc, const unsigned char *data, std::size_t len) {
    static const auto tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i) {
            for (std::size_t k = 1; k < 8; ++k) {
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
            }
        }
        return t;
    }();
    crc = ~crc;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(data[i]) |
                                        static_cast<std::uint32_t>(data[i + 1]) << 8 |
                                        static_cast<std::uint32_t>(data[i + 2]) << 16 |
                                        static_cast<std::uint32_t>(data[i + 3]) << 24);
        crc = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^
              tables[4][lo >> 24] ^ tables[3][data[i + 4]] ^ tables[2][data[i + 5]] ^
              tables[1][data[i + 6]] ^ tables[0][data[i + 7]];
    }
    for (; i < len; ++i) {
        crc = tables[0][(crc ^ data[i]) & 0xff] ^ (crc >> 8);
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
