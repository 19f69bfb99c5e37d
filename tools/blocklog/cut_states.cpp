#include "cut_states.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "sector_map.h"
#include "seed_mix.h"

namespace blocklog {

namespace {

constexpr std::uint64_t kMostSectorsLostOneByOne = 8;

// Where the cut may fall between one flush (or the range's start) and the next (or its end).
struct Stretch {
    std::optional<std::size_t> flush;  // the last flush logged before the cut
    std::size_t lo = 0;                // fewest entries logged at the cut
    std::size_t hi = 0;                // most
    std::vector<std::size_t> writes;   // pending: from the flush's own data up to hi, then
                                       // the range's early writes in the last stretch

    std::size_t Base() const { return flush ? *flush : 0; }
    // A write with forced unit access logged before the cut is on the disk; an early one was
    // still on its way.
    bool Forced(const Log &log, std::size_t write) const {
        return write < hi && log.entries[write].Is(kFua);
    }
    std::string Name() const { return flush ? "f" + std::to_string(*flush) : "start"; }
};

std::vector<Stretch> Stretches(const Log &log, CutRange range) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < range.from; ++i) {
        if (log.entries[i].Is(kFlush)) {
            last = i;
        }
    }
    std::vector<Stretch> stretches;
    Stretch current{last, range.from, range.to, {}};
    for (std::size_t i = range.from; i < range.to; ++i) {
        if (log.entries[i].Is(kFlush)) {
            current.hi = i;
            stretches.push_back(current);
            current = Stretch{i, i + 1, range.to, {}};
        }
    }
    stretches.push_back(current);
    for (Stretch &stretch : stretches) {
        for (std::size_t i = stretch.Base(); i < stretch.hi; ++i) {
            if (log.entries[i].Changes()) {
                stretch.writes.push_back(i);
            }
        }
    }
    for (std::size_t i : range.early) {
        if (log.entries[i].Changes()) {
            stretches.back().writes.push_back(i);
        }
    }
    return stretches;
}

std::vector<KeptWrite> Whole(const std::vector<std::size_t> &writes, std::size_t count) {
    std::vector<KeptWrite> kept;
    for (std::size_t i = 0; i < count; ++i) {
        kept.push_back(KeptWrite{writes[i], {}});
    }
    return kept;
}

class Builder {
  public:
    // Every state of the range holds the writes logged before first: only what its writes
    // from there on leave tells two states apart.
    Builder(const Log &log, std::size_t first) : log_(log), painted_(first) {}

    // The stretch the next states belong to: its flush's writes are all on the disk.
    void Enter(const Stretch &stretch) {
        for (; painted_ < stretch.Base(); ++painted_) {
            if (log_.entries[painted_].Changes()) {
                PaintKept(durable_, log_.entries[painted_], {});
            }
        }
    }

    // Adds the state in which the chosen writes (in log order) reached the disk: the index of
    // that state in the result, an earlier one when it leaves the same sectors.
    std::size_t Add(const Stretch &stretch, const std::vector<KeptWrite> &chosen,
                    const std::string &rule) {
        // The cut falls after the last chosen write at the earliest, and whatever was written
        // with forced unit access before the cut is on the disk. An early write's place in
        // the log says nothing of the cut's.
        std::size_t cut = stretch.lo;
        for (const KeptWrite &write : chosen) {
            if (write.entry < stretch.hi) {
                cut = std::max(cut, write.entry + 1);
            }
        }
        CutState state{stretch.flush, {}, stretch.Name() + "-" + rule};
        SectorMap sectors = durable_;
        auto next = chosen.begin();
        for (std::size_t write : stretch.writes) {
            if (write >= cut && write < stretch.hi) {
                continue;
            }
            if (next != chosen.end() && next->entry == write) {
                state.kept.push_back(*next++);
            } else if (stretch.Forced(log_, write)) {
                state.kept.push_back(KeptWrite{write, {}});
            } else {
                continue;
            }
            PaintKept(sectors, log_.entries[write], state.kept.back().spans);
        }
        const auto [it, added] = seen_.emplace(sectors.Fingerprint(), cuts_.states.size());
        if (added) {
            cuts_.states.push_back(std::move(state));
        }
        return it->second;
    }

    DiskCuts &Cuts() { return cuts_; }

  private:
    const Log &log_;
    std::size_t painted_;
    SectorMap durable_;
    std::map<SectorMap::Print, std::size_t> seen_;
    DiskCuts cuts_;
};

void AddTorn(Builder &builder, const Log &log, const Stretch &stretch) {
    for (std::size_t j = 0; j < stretch.writes.size(); ++j) {
        const Entry &entry = log.entries[stretch.writes[j]];
        if (stretch.Forced(log, entry.index) || entry.sectors < 2) {
            continue;
        }
        const std::string rule = "tear" + std::to_string(entry.index);
        std::vector<KeptWrite> chosen = Whole(stretch.writes, j);
        chosen.push_back(KeptWrite{entry.index, {Span{0, entry.sectors / 2}}});
        builder.Add(stretch, chosen, rule + "-half");
        if (entry.sectors > kMostSectorsLostOneByOne) {
            continue;
        }
        for (std::uint64_t lost = 0; lost < entry.sectors; ++lost) {
            KeptWrite &torn = chosen.back();
            torn.spans.clear();
            if (lost > 0) {
                torn.spans.push_back(Span{0, lost});
            }
            if (lost + 1 < entry.sectors) {
                torn.spans.push_back(Span{lost + 1, entry.sectors - lost - 1});
            }
            builder.Add(stretch, chosen, rule + "-lose" + std::to_string(lost));
        }
    }
}

void AddSubsets(Builder &builder, const Log &log, const Stretch &stretch,
                const CutOptions &options) {
    std::vector<std::size_t> free;  // the writes that may be lost
    for (std::size_t write : stretch.writes) {
        if (!stretch.Forced(log, write)) {
            free.push_back(write);
        }
    }
    const auto pick = [&](const std::vector<bool> &keep, const std::string &rule) {
        std::vector<KeptWrite> chosen;
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (keep[i]) {
                chosen.push_back(KeptWrite{free[i], {}});
            }
        }
        builder.Add(stretch, chosen, rule);
    };
    std::vector<bool> keep(free.size());
    if (free.size() < 63 && (std::uint64_t{1} << free.size()) <= options.samples) {
        for (std::uint64_t set = 0; set < (std::uint64_t{1} << free.size()); ++set) {
            for (std::size_t i = 0; i < free.size(); ++i) {
                keep[i] = (set >> i & 1) != 0;
            }
            pick(keep, "set" + std::to_string(set));
        }
        return;
    }
    // The engine's output is fixed by the standard; the library's distributions are not.
    std::mt19937_64 random(MixSeed(options.seed, stretch.flush ? *stretch.flush + 1 : 0));
    for (std::size_t sample = 0; sample < options.samples; ++sample) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (i % 64 == 0) {
                bits = random();
            }
            keep[i] = (bits >> (i % 64) & 1) != 0;
        }
        pick(keep, "rand" + std::to_string(sample));
    }
}

}  // namespace

DiskCuts EnumerateCuts(const Log &log, CutRange range, const CutOptions &options) {
    if (range.from > range.to || range.to > log.entries.size()) {
        throw std::invalid_argument("cut range " + std::to_string(range.from) + ".." +
                                    std::to_string(range.to) + " outside the log's " +
                                    std::to_string(log.entries.size()) + " entries");
    }
    for (std::size_t i = 0; i < range.early.size(); ++i) {
        if (range.early[i] < range.to || range.early[i] >= log.entries.size() ||
            (i > 0 && range.early[i] <= range.early[i - 1])) {
            throw std::invalid_argument("early entry " + std::to_string(range.early[i]) +
                                        " not past the cut range in order");
        }
    }
    const std::vector<Stretch> stretches = Stretches(log, range);
    Builder builder(log, stretches.front().Base());
    for (std::size_t s = 0; s < stretches.size(); ++s) {
        const Stretch &stretch = stretches[s];
        builder.Enter(stretch);
        const std::size_t n = stretch.writes.size();
        for (std::size_t k = 0; k <= n; ++k) {
            const std::string rule = k == 0 ? "none" : k == n ? "all" : "first" + std::to_string(k);
            const std::size_t index = builder.Add(stretch, Whole(stretch.writes, k), rule);
            if (s == 0 && k == 0) {
                builder.Cuts().allLost = index;
            }
            if (s + 1 == stretches.size() && k == n) {
                builder.Cuts().allKept = index;
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (stretch.Forced(log, stretch.writes[j])) {
                continue;
            }
            std::vector<KeptWrite> chosen = Whole(stretch.writes, n);
            chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(j));
            builder.Add(stretch, chosen, "drop" + std::to_string(stretch.writes[j]));
        }
        AddTorn(builder, log, stretch);
        AddSubsets(builder, log, stretch, options);
    }
    return std::move(builder.Cuts());
}

}  // namespace blocklog
