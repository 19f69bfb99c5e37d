// One 64-bit number from two, well mixed: the seed of one part of a run drawn from the run's
// seed, and the steps of a fingerprint. The same on every machine and compiler.
#ifndef TOOLS_BLOCKLOG_SEED_MIX_H
#define TOOLS_BLOCKLOG_SEED_MIX_H

#include <cstdint>

namespace blocklog {

inline std::uint64_t MixSeed(std::uint64_t seed, std::uint64_t part) {
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (part + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace blocklog

#endif
