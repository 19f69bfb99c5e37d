// Which write each sector of a disk last took: the applied writes of a state laid over one
// another in log order, so that a sector overwritten by a later write is written only once
// into an image and two states that end in the same sectors are seen to be the same.
#ifndef TOOLS_BLOCKLOG_SECTOR_MAP_H
#define TOOLS_BLOCKLOG_SECTOR_MAP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace blocklog {

class SectorMap {
  public:
    // Sectors from the piece's key up to end take the data of one entry.
    struct Piece {
        std::uint64_t end = 0;
        std::size_t entry = 0;
    };

    // The sectors [start, end) now hold the entry's data, whatever they held before.
    void Paint(std::uint64_t start, std::uint64_t end, std::size_t entry);
    // By first sector; pieces never overlap.
    const std::map<std::uint64_t, Piece> &Pieces() const { return pieces_; }
    // Equal prints, equal pieces (two maps that differ print alike with odds of 2^-128).
    using Print = std::array<std::uint64_t, 2>;
    Print Fingerprint() const;

  private:
    std::map<std::uint64_t, Piece> pieces_;
};

}  // namespace blocklog

#endif
