// Stand-in for the appliance's "/sbin/sfdisk": with "-l -uS -N<n> DEVICE" reads the DOS
// partition table of DEVICE (the master boot record, and the chain of extended boot records
// for logical partitions from 5 on) and prints partition n in the old one-line form
//   /dev/sda1   *   2048   100351   98304  83  Linux
// with the boot-flag column only for a bootable partition. An absent partition, or any other
// form of the command, fails.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kEntrySize = 16;
constexpr int kPrimaryCount = 4;
constexpr int kFirstLogical = 5;
constexpr int kMaxLogical = 128;  // a chain longer than this loops

struct Entry {
    bool bootable = false;
    unsigned type = 0;
    std::uint64_t start = 0;  // absolute sector
    std::uint64_t sectors = 0;
};

bool ReadSector(int fd, std::uint64_t sector, unsigned char *buffer) {
    return pread(fd, buffer, kSector, static_cast<off_t>(sector * kSector)) ==
               static_cast<ssize_t>(kSector) &&
           buffer[510] == 0x55 && buffer[511] == 0xaa;
}

std::uint32_t Le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Entry EntryAt(const unsigned char *sector, int index, std::uint64_t base) {
    const unsigned char *p = sector + kTableOffset + kEntrySize * index;
    Entry e;
    e.bootable = p[0] == 0x80;
    e.type = p[4];
    e.start = base + Le32(p + 8);
    e.sectors = Le32(p + 12);
    return e;
}

bool IsExtended(unsigned type) {
    return type == 0x05 || type == 0x0f || type == 0x85;
}

const char *Description(unsigned type) {
    switch (type) {
        case 0x05:
        case 0x0f:
        case 0x85:
            return "Extended";
        case 0x0b:
        case 0x0c:
            return "W95 FAT32";
        case 0x82:
            return "Linux swap / Solaris";
        case 0x83:
            return "Linux";
        case 0x8e:
            return "Linux LVM";
        case 0xfd:
            return "Linux raid autodetect";
        default:
            return "Unknown";
    }
}

// Partition number of the disk: false when the table has none.
bool Find(int fd, int number, Entry *found) {
    unsigned char mbr[kSector];
    if (!ReadSector(fd, 0, mbr)) {
        return false;
    }
    if (number <= kPrimaryCount) {
        *found = EntryAt(mbr, number - 1, 0);
        return found->type != 0;
    }
    for (int i = 0; i < kPrimaryCount; ++i) {
        Entry extended = EntryAt(mbr, i, 0);
        if (!IsExtended(extended.type)) {
            continue;
        }
        std::uint64_t ebr = extended.start;
        for (int logical = kFirstLogical; logical < kFirstLogical + kMaxLogical; ++logical) {
            unsigned char sector[kSector];
            if (!ReadSector(fd, ebr, sector)) {
                return false;
            }
            Entry entry = EntryAt(sector, 0, ebr);
            if (entry.type == 0) {
                return false;
            }
            if (logical == number) {
                *found = entry;
                return true;
            }
            Entry next = EntryAt(sector, 1, extended.start);
            if (next.type == 0) {
                return false;
            }
            ebr = next.start;
        }
        return false;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || strcmp(argv[1], "-l") != 0 || strcmp(argv[2], "-uS") != 0 ||
        strncmp(argv[3], "-N", 2) != 0) {
        fprintf(stderr, "usage: sfdisk -l -uS -N<n> device\n");
        return 1;
    }
    char *end = nullptr;
    long number = strtol(argv[3] + 2, &end, 10);
    if (*end != '\0' || number < 1 || number >= kFirstLogical + kMaxLogical) {
        fprintf(stderr, "sfdisk: bad partition number %s\n", argv[3] + 2);
        return 1;
    }
    int fd = open(argv[4], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[4]);
        return 1;
    }
    Entry entry;
    bool present = Find(fd, static_cast<int>(number), &entry);
    close(fd);
    if (!present) {
        fprintf(stderr, "sfdisk: %s: no partition %ld\n", argv[4], number);
        return 1;
    }
    std::string device = std::string(argv[4]) + std::to_string(number);
    std::uint64_t last = entry.sectors == 0 ? entry.start : entry.start + entry.sectors - 1;
    printf("%-12s %s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "  %2x  %s\n", device.c_str(),
           entry.bootable ? "*" : " ", entry.start, last, entry.sectors, entry.type,
           Description(entry.type));
    return 0;
}
