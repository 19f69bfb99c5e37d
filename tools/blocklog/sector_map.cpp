/*
 * Keeps disjoint sector ranges, each held by the entry painted last, and hashes them in key order,
 * so the order of painting matters only through the ranges it leaves.
 */
#include "sector_map.h"

#include <iterator>

#include "seed_mix.h"

namespace blocklog {

void SectorMap::Paint(std::uint64_t start, std::uint64_t end, std::size_t entry) {
    if (start >= end) {
        return;
    }
    auto it = pieces_.lower_bound(start);
    // Only the piece just before start can reach in from the left. Painting [4, 6) over a piece
    // [0, 10) trims it to [0, 4) and puts its remainder back as [6, 10).
    if (it != pieces_.begin()) {
        auto before = std::prev(it);
        if (before->second.end > start) {
            const Piece whole = before->second;
            before->second.end = start;
            if (whole.end > end) {
                pieces_[end] = whole;
            }
        }
    }
    it = pieces_.lower_bound(start);
    while (it != pieces_.end() && it->first < end) {
        if (it->second.end > end) {
            // Copied before the erase destroys it; the key is the piece's start, so its tail needs
            // a new one.
            const Piece rest = it->second;
            pieces_.erase(it);
            pieces_[end] = rest;
            break;
        }
        it = pieces_.erase(it);
    }
    pieces_[start] = Piece{end, entry};
}

SectorMap::Print SectorMap::Fingerprint() const {
    Print print = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
    const auto mix = [&print](std::uint64_t value) {
        print[0] = MixSeed(print[0], value);
        print[1] = MixSeed(print[1] ^ 0xa4093822299f31d0ULL, value);
    };
    for (const auto &[start, piece] : pieces_) {
        mix(start);
        mix(piece.end);
        mix(piece.entry);
    }
    return print;
}

}  // namespace blocklog
