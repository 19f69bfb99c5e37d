// The partition table of a disk as the partition tool reports it.
#ifndef UPDATER_CHECKS_PARTITION_TABLE_H
#define UPDATER_CHECKS_PARTITION_TABLE_H

#include <cstdint>
#include <cstdio>

inline constexpr const char kPartitionTool[] = "/sbin/sfdisk";

// Start sector and type id of one partition of disk ("/dev/sda" or "sda"): its size in
// 512-byte sectors with *start and *id filled, or -1 with them untouched.
[[nodiscard]] long RCPartitionConfigs(int partition, const char *disk, std::uint64_t *start,
                                      std::uint64_t *id);

namespace partition_table {

// What the reader takes from the tool's output.
struct Fields {
    std::uint64_t start = 0;
    long size = 0;
    std::uint64_t id = 0;
};

// The tool's first output line, read from output as RCPartitionConfigs reads it: true with
// *out filled, false when the line is missing or not the tool's. Apart from the tool, so that
// a fuzz target can feed it any text.
[[nodiscard]] bool ReadFirstLine(FILE *output, Fields *out);

}  // namespace partition_table

#endif
