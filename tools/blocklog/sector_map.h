// Which write each sector of a disk last took: the applied writes of a state laid over one
// another in log order, so that a sector overwritten by a later write is written only once
// into an image and two states that end in the same sectors are seen to be the same.
#ifndef TOOLS_BLOCKLOG_SECTOR_MAP_H
#define TOOLS_BLOCKLOG_SECTOR_MAP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "cut_state.h"
#include "log_reader.h"

namespace blocklog {

// Sectors [start, end) take the data of one entry.
struct Piece {
    std::uint64_t end = 0;
    std::size_t entry = 0;
};

class SectorMap {
  public:
    // The sectors [start, end) now hold the entry's data, whatever they held before.
    void Paint(std::uint64_t start, std::uint64_t end, std::size_t entry);
    // The sectors of a kept write (whole or in its spans).
    void Paint(const Entry &entry, const std::vector<Span> &spans);
    // By first sector; pieces never overlap.
    const std::map<std::uint64_t, Piece> &Pieces() const { return pieces_; }
    // Equal prints, equal pieces (two maps that differ print alike with odds of 2^-128).
    using Print = std::array<std::uint64_t, 2>;
    Print Fingerprint() const;

  private:
    std::map<std::uint64_t, Piece> pieces_;
};

// Every sector a state changes against the disk before the run.
SectorMap Applied(const Log &log, const CutState &state);

}  // namespace blocklog

#endif
