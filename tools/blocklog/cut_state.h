// What a power cut leaves on one disk, in terms of its write log: every write logged before
// the last flush that reached the disk, and of the writes after it those that reached the disk
// too, each whole or in part.
#ifndef TOOLS_BLOCKLOG_CUT_STATE_H
#define TOOLS_BLOCKLOG_CUT_STATE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace blocklog {

// Sectors of one write, counted from its first sector.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const Span &other) const {
        return first == other.first && count == other.count;
    }
};

struct KeptWrite {
    std::size_t entry = 0;    // its index in the log
    std::vector<Span> spans;  // the sectors that reached the disk; empty: all of them
    bool Torn() const { return !spans.empty(); }
};

struct CutState {
    std::optional<std::size_t> flush;  // index of the last flush on the disk; none: no flush yet
    std::vector<KeptWrite> kept;       // the writes from that flush on that are kept, in order
    std::string name;                  // short and stable within the disk: "f17-drop20"
};

// "f17 +18 +20:0+4:5+3": the flush (or "start") and each kept write, a torn one with its
// spans.
std::string Describe(const CutState &state);

}  // namespace blocklog

#endif
