// The partition table of a disk as the partition tool reports it.
#ifndef UPDATER_CHECKS_PARTITION_TABLE_H
#define UPDATER_CHECKS_PARTITION_TABLE_H

#include <cstdint>

inline constexpr const char kPartitionTool[] = "/sbin/sfdisk";

// Start sector and type id of one partition of disk ("/dev/sda" or "sda"): its size in
// 512-byte sectors with *start and *id filled, or -1 with them untouched.
[[nodiscard]] long RCPartitionConfigs(int partition, const char *disk, std::uint64_t *start,
                                      std::uint64_t *id);

#endif
