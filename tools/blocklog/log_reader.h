// The write log of one disk, as the guest kernel's write-logging target leaves it on the log
// disk: a super block, then one header block per entry (a write, a discard, a flush or a mark)
// followed by the blocks the write carried. The data stays in the file until a state image
// needs it.
#ifndef TOOLS_BLOCKLOG_LOG_READER_H
#define TOOLS_BLOCKLOG_LOG_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace blocklog {

inline constexpr std::uint64_t kFlush = 1;
inline constexpr std::uint64_t kFua = 2;
inline constexpr std::uint64_t kDiscard = 4;
inline constexpr std::uint64_t kMark = 8;
inline constexpr std::uint64_t kMetadata = 16;

struct Entry {
    std::size_t index = 0;         // its place in the log, from 0
    std::uint64_t sector = 0;      // first sector written on the disk (in the log's sector size)
    std::uint64_t sectors = 0;     // how many
    std::uint64_t flags = 0;       // kFlush | kFua | kDiscard | kMark | kMetadata
    std::string mark;              // a mark's text
    std::uint64_t dataOffset = 0;  // where its data starts in the log file (a write's only)

    // A write or a discard: it changes sectors of the disk (a flush may carry data too).
    bool Changes() const { return (flags & kMark) == 0 && sectors > 0; }
    bool Is(std::uint64_t flag) const { return (flags & flag) != 0; }
};

struct Log {
    std::string path;
    std::uint32_t sectorSize = 512;
    std::uint64_t counted = 0;  // the entry count the super block holds; it may lag behind
    std::vector<Entry> entries;
};

// Reads the log at path. diskBytes (0: unknown) is the size of the logged disk: an entry past
// the count of the super block that writes beyond it ends the log.
// Throws std::runtime_error naming the path and the reason when the log is malformed: a
// foreign super block, a counted entry cut short by the end of the file or out of the disk.
Log ReadLog(const std::string &path, std::uint64_t diskBytes = 0);

// The bytes a write carried (sectors * sectorSize of them), read from the log file.
std::string ReadData(const Log &log, const Entry &entry);

// One line for an entry: "12 write,fua 2048+8", "13 flush", "14 mark sync-3".
std::string Describe(const Entry &entry);

}  // namespace blocklog

#endif
