// When each logged write was given to its disk. The write log has a write without forced unit
// access only when the next flush comes, which may be many sync marks after the program made
// it; the guest's trace of the bios given to the disks (in the order the kernel was given
// them, with the same sync marks among them) places each write in the window it was given in,
// so a cut in that window may find it on the disk already.
#ifndef TOOLS_BLOCKLOG_ISSUE_TRACE_H
#define TOOLS_BLOCKLOG_ISSUE_TRACE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "log_reader.h"

namespace blocklog {

// A write or discard given to a disk (in 512-byte sectors), in the window between "sync-N"
// and "sync-N+1" (N, from 0 before the first mark).
struct Issued {
    std::uint64_t sector = 0;
    std::uint64_t sectors = 0;
    std::size_t window = 0;
};

// The trace as the virtual appliance saves it: per disk name, its writes in the order given.
// Throws std::runtime_error when the trace lost events, its marks are out of order or a line
// names a device it did not declare.
std::map<std::string, std::vector<Issued>> ReadIssueTrace(const std::string &path);

inline constexpr std::size_t kNotAWrite = std::numeric_limits<std::size_t>::max();

// For each entry of the log, the window its write was given in (kNotAWrite for flushes and
// marks). A logged write is matched with the earliest given write that covers its sectors and
// has not yet been matched for as many sectors (the kernel may split a bio on its way down).
// Throws std::runtime_error for a logged write no given write covers.
std::vector<std::size_t> IssueWindows(const Log &log, const std::vector<Issued> &issued);

}  // namespace blocklog

#endif
