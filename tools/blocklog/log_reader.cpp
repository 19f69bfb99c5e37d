/*
 * Parses a write log into a Log of entries and reads the data of one entry back on demand. ReadLog
 * checks the super block and then walks the file: each entry has one sector for its header,
 * followed by its data if it carries some, so the place of a header follows from the sizes in the
 * one before. Check judges each header before ReadLog moves on by its sizes. ReadData opens the
 * file again by its path and relies on the offsets found then, so the file must not change in
 * between.
 */
#include "log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/owners.h"

namespace blocklog {

namespace {

constexpr std::uint64_t kMagic = 0x6a736677736872ULL;
constexpr std::uint64_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 32;  // sector, sectors, flags, data length
constexpr std::uint64_t kKnownFlags = kFlush | kFua | kDiscard | kMark | kMetadata;

// The last byte ends up on top: 01 02 with a width of 2 gives 0x0201. width may be up to 8.
std::uint64_t Le(const unsigned char *bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

[[noreturn]] void Fail(const std::string &path, const std::string &reason) {
    throw std::runtime_error(path + ": " + reason);
}

kelo::UniqueFd Open(const std::string &path) {
    kelo::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Fail(path, std::string("cannot open: ") + strerror(errno));
    }
    return fd;
}

// Reads exactly size bytes at offset; false at the end of the file.
bool ReadAt(int fd, const std::string &path, std::uint64_t offset, void *into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // pread may return less than asked, so each round asks only for the rest, and a call
        // interrupted by a signal is repeated.
        ssize_t n = pread(fd, static_cast<char *>(into) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Fail(path, std::string("cannot read: ") + strerror(errno));
        }
        if (n == 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What is wrong with the header of the entry at offset, or "" when it is a plausible entry
// (then *entry holds it).
std::string Check(const std::vector<unsigned char> &block, std::uint64_t offset,
                  std::uint64_t fileSize, const Log &log, std::uint64_t diskSectors, Entry *entry) {
    const unsigned char *h = block.data();
    entry->sector = Le(h, 8);
    entry->sectors = Le(h + 8, 8);
    entry->flags = Le(h + 16, 8);
    const std::uint64_t dataLength = Le(h + 24, 8);
    // A header of zeros would pass the tests below as an entry without flags or sectors, so zeroed
    // space after the last entry would be read as a run of entries.
    bool zero = true;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) {
        zero = zero && h[i] == 0;
    }
    if (zero) {
        return "an empty header";
    }
    if ((entry->flags & ~kKnownFlags) != 0) {
        return "unknown flags " + std::to_string(entry->flags);
    }
    if (entry->Is(kMark)) {
        // The mark's text shares the header's sector, so with 512-byte sectors it has at most 480
        // bytes. The test must come before the copy, which would otherwise read past the block.
        if (dataLength > log.sectorSize - kHeaderBytes) {
            return "a mark longer than its block";
        }
        entry->mark.assign(reinterpret_cast<const char *>(h + kHeaderBytes), dataLength);
    }
    // A discard names sectors but has no data in the log, so the next header follows its own
    // directly.
    const std::uint64_t blocks = entry->Changes() && !entry->Is(kDiscard) ? entry->sectors : 0;
    // 0 can stand for no data, because the super block takes the start of the file.
    entry->dataOffset = blocks > 0 ? offset + log.sectorSize : 0;
    // Divides what is left of the file instead of multiplying blocks, which could overflow on a
    // garbage count. The minus one is the header's own sector; the caller has made sure it is
    // there, so the result cannot wrap. With 4 sectors left, 3 of data fit.
    if (blocks > (fileSize - offset) / log.sectorSize - 1) {
        return "data past the end of the file";
    }
    // Two comparisons instead of a sum, since sector + sectors could wrap around. A disk size of 0
    // turns the test off.
    if (diskSectors > 0 && entry->Changes() &&
        (entry->sector > diskSectors || entry->sectors > diskSectors - entry->sector)) {
        return "sectors " + std::to_string(entry->sector) + "+" + std::to_string(entry->sectors) +
               " beyond the disk's " + std::to_string(diskSectors);
    }
    return "";
}

}  // namespace

Log ReadLog(const std::string &path, std::uint64_t diskBytes) {
    Log log;
    log.path = path;
    kelo::UniqueFd fd = Open(path);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        Fail(path, std::string("cannot stat: ") + strerror(errno));
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char super[28];
    if (!ReadAt(fd.get(), path, 0, super, sizeof super)) {
        Fail(path, "shorter than a super block");
    }
    if (Le(super, 8) != kMagic) {
        Fail(path, "not a write log (bad magic number)");
    }
    if (Le(super + 8, 8) != kVersion) {
        Fail(path, "unknown log version " + std::to_string(Le(super + 8, 8)));
    }
    log.counted = Le(super + 16, 8);
    log.sectorSize = static_cast<std::uint32_t>(Le(super + 24, 4));
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, 3000 & 2999 is not.
    // The lower bound also leaves room for the 32-byte header.
    if (log.sectorSize < 512 || log.sectorSize > 65536 ||
        (log.sectorSize & (log.sectorSize - 1)) != 0) {
        Fail(path, "bad sector size " + std::to_string(log.sectorSize));
    }
    const std::uint64_t diskSectors = diskBytes / log.sectorSize;
    std::vector<unsigned char> block(log.sectorSize);
    // The super block takes up the whole first sector, whatever the sector size.
    std::uint64_t offset = log.sectorSize;
    for (std::size_t index = 0;; ++index) {
        const bool counted = index < log.counted;
        Entry entry;
        entry.index = index;
        std::string wrong = "a header past the end of the file";
        // The first comparison guards the unsigned subtraction after it, which would wrap for an
        // offset past the end.
        if (offset <= fileSize && fileSize - offset >= log.sectorSize &&
            ReadAt(fd.get(), path, offset, block.data(), block.size())) {
            wrong = Check(block, offset, fileSize, log, diskSectors, &entry);
        }
        if (!wrong.empty()) {
            // Past the count the super block holds, the log simply ends at what cannot be an
            // entry: the count is written only at some entries.
            if (counted) {
                Fail(path, "entry " + std::to_string(index) + " of " + std::to_string(log.counted) +
                               " is cut short or malformed: " + wrong);
            }
            return log;
        }
        const bool carriesData = entry.dataOffset != 0;
        // A write of 8 sectors moves the offset by 9, one of them the header. Check has held
        // sectors to what the file can contain, so the product stays in range.
        offset += log.sectorSize * (1 + (carriesData ? entry.sectors : 0));
        log.entries.push_back(std::move(entry));
    }
}

std::string ReadData(const Log &log, const Entry &entry) {
    // An entry without data gives an empty string, and ReadAt returns true at once for a size of
    // 0.
    std::string data(entry.dataOffset == 0 ? 0 : entry.sectors * log.sectorSize, '\0');
    kelo::UniqueFd fd = Open(log.path);
    if (!ReadAt(fd.get(), log.path, entry.dataOffset, data.data(), data.size())) {
        Fail(log.path, "the data of entry " + std::to_string(entry.index) + " is cut short");
    }
    return data;
}

// Gives "12 write,fua 96+8" for a write, "13 flush" for a bare flush and the number with the text
// for a mark, whose other flags are left out.
std::string Describe(const Entry &entry) {
    std::string kinds;
    const auto add = [&kinds](const char *word) {
        kinds += (kinds.empty() ? "" : ",") + std::string(word);
    };
    if (entry.Is(kMark)) {
        return std::to_string(entry.index) + " mark " + entry.mark;
    }
    // Tested before the sector count, since a discard has sectors too and would otherwise be
    // called a write.
    if (entry.Is(kDiscard)) {
        add("discard");
    } else if (entry.sectors > 0) {
        add("write");
    }
    if (entry.Is(kFlush)) {
        add("flush");
    }
    if (entry.Is(kFua)) {
        add("fua");
    }
    if (entry.Is(kMetadata)) {
        add("metadata");
    }
    std::string line = std::to_string(entry.index) + " " + kinds;
    if (entry.sectors > 0) {
        line += " " + std::to_string(entry.sector) + "+" + std::to_string(entry.sectors);
    }
    return line;
}

}  // namespace blocklog
