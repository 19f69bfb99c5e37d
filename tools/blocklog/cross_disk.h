// States of several disks at one power cut. At every sync call of the program the guest marks
// "sync-N" (N = 1, 2, ...) in the log of every disk, so a cut lies in a window between two
// marks on all disks at once: window 0 before "sync-1", window N between "sync-N" and
// "sync-N+1", the last one after the last mark. Within a window each disk's cut falls
// anywhere between its two marks, after everything its log made durable before the window.
// The disks' states are combined per window as: every disk at its two extremes together (all
// pending writes lost, all kept); every state of one disk with the others at either extreme;
// then a sample of free combinations drawn from the seed; distinct, up to a limit.
#ifndef TOOLS_BLOCKLOG_CROSS_DISK_H
#define TOOLS_BLOCKLOG_CROSS_DISK_H

#include <cstddef>
#include <string>
#include <vector>

#include "cut_states.h"
#include "issue_trace.h"
#include "log_reader.h"

namespace blocklog {

struct DiskLog {
    std::string name;  // "keloboot2"
    Log log;
    // Per entry, the window its write was given to the disk in (IssueWindows); empty when
    // unknown, and then a write counts from where the log has it.
    std::vector<std::size_t> issued;
};

struct CrossOptions {
    CutOptions cuts;                // each disk's own states
    std::size_t combinations = 16;  // free combinations drawn per window
    std::size_t limit = 1000;       // states per window at the most
};

struct CrossState {
    std::string name;  // stable: "w3-all-lost", "w3-keloboot2-f17-drop20-rest-kept", "w3-mix4"
    std::size_t window = 0;
    std::vector<CutState> disks;  // in the order of the disks given
};

// The log's entry index of each "sync-N" mark, N from 1. Throws std::runtime_error when the
// marks are not "sync-1", "sync-2", ... in order.
std::vector<std::size_t> SyncMarks(const Log &log);

// The entries a cut in the window may fall among, given the log's sync marks; with issued
// (IssueWindows), also the later entries of writes given to the disk by the window's end.
CutRange WindowRange(const std::vector<std::size_t> &marks, std::size_t window, std::size_t entries,
                     const std::vector<std::size_t> &issued = {});

// How many windows the logs span (one more than their sync marks). Throws std::runtime_error
// when the logs do not hold the same number of marks.
std::size_t WindowCount(const std::vector<DiskLog> &disks);

// The distinct states of all disks at a cut in the window.
std::vector<CrossState> WindowStates(const std::vector<DiskLog> &disks, std::size_t window,
                                     const CrossOptions &options);

}  // namespace blocklog

#endif
