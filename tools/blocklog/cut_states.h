// The states a power cut may leave on one disk, from its write log.
//
// The log holds the writes in the order they completed. Everything logged before a flush is on
// the disk once the flush is logged; a write with forced unit access is on the disk once it is
// logged; any other write logged after the last flush may or may not have reached the disk, in
// any combination, and one of several sectors may have reached it in part (sectors are atomic).
// The cut falls somewhere among the entries of a range of the log; the states enumerated are:
//   - the state right at each flush of the range;
//   - between two flushes (or a flush and the end of the range), for the writes pending there:
//     every in-order prefix of them, all of them but one, each torn as the last one to reach
//     the disk (its first half of sectors, and for writes of up to 8 sectors each one sector
//     lost), and a sample of subsets drawn from the seed (all subsets when there are no more
//     than the sample's size);
// always with every forced-unit-access write logged before the cut, and without repeats: two
// choices that leave the same sectors from the same writes are one state.
#ifndef TOOLS_BLOCKLOG_CUT_STATES_H
#define TOOLS_BLOCKLOG_CUT_STATES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_reader.h"
#include "sector_map.h"

namespace blocklog {

// Sectors of one write, counted from its first sector.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct KeptWrite {
    std::size_t entry = 0;    // its index in the log
    std::vector<Span> spans;  // the sectors that reached the disk; empty: all of them
    bool Torn() const { return !spans.empty(); }
};

// What a power cut leaves on the disk: every write logged before the last flush that reached
// it, and of the writes from that flush on those that reached it too, each whole or in part.
struct CutState {
    std::optional<std::size_t> flush;  // index of the last flush on the disk; none: no flush yet
    std::vector<KeptWrite> kept;       // the writes from that flush on that are kept, in order
    std::string name;                  // short and stable within the disk: "f17-drop20"
};

// "f17 +18 +20:0+4:5+3": the flush (or "start") and each kept write, a torn one with its
// spans.
std::string Describe(const CutState &state);

// Every sector the state changes against the disk before the run.
SectorMap Applied(const Log &log, const CutState &state);

// Lays a kept write on the map: all its sectors, or only its spans.
void PaintKept(SectorMap &map, const Entry &entry, const std::vector<Span> &spans);

// The cut comes after at least `from` and at most `to` entries of the log were logged: the
// entries [from, to) may or may not be in the log when the power goes. The early entries (past
// `to`, in order) are writes the disk had been given before the cut although the log has them
// later (it holds a write without forced unit access until the next flush): each may have
// reached the disk too, with or without forced unit access, as any write after the last flush.
struct CutRange {
    std::size_t from = 0;
    std::size_t to = 0;
    std::vector<std::size_t> early;
};

struct CutOptions {
    std::size_t samples = 16;  // subsets drawn between two flushes
    std::uint64_t seed = 1;    // the same seed, the same states
};

struct DiskCuts {
    std::vector<CutState> states;  // distinct, in the order of the rules above
    std::size_t allLost = 0;       // the state at the start of the range, every pending write lost
    std::size_t allKept = 0;       // the state at its end, every write kept
};

// Throws std::invalid_argument for a range outside the log.
DiskCuts EnumerateCuts(const Log &log, CutRange range, const CutOptions &options);

}  // namespace blocklog

#endif
