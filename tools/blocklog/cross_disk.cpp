/*
 * Combines the separate cut states of several disks into states of the whole set, one window
 * between sync marks at a time. WindowStates turns each disk's marks into an entry range and has
 * EnumerateCuts list that disk's states. A Combiner then gathers choices of one state per disk and
 * drops repeats. What is added first survives a small limit, so the extremes go in before the
 * one-disk variations and the random mixes.
 */
#include "cross_disk.h"

#include <random>
#include <set>
#include <stdexcept>

#include "seed_mix.h"

namespace blocklog {

namespace {

constexpr char kSyncPrefix[] = "sync-";

// A number for a disk's name, the same on every machine (unlike std::hash).
std::uint64_t NameNumber(const std::string &name) {
    std::uint64_t h = 1469598103934665603ULL;
    // Plain char may be signed; a byte above 127 would then be sign-extended and give another
    // number on another machine.
    for (unsigned char c : name) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

// A choice holds one index into each disk's states, in the order of the disks; equal indices mean
// the same combination.
class Combiner {
  public:
    Combiner(std::size_t window, std::vector<DiskCuts> cuts, std::size_t limit)
        : window_(window), cuts_(std::move(cuts)), limit_(limit) {}

    bool Full() const { return states_.size() >= limit_; }

    // Adds the combination (one state index per disk) unless it is already there.
    void Add(const std::vector<std::size_t> &choice, const std::string &name) {
        // Of equal choices the first one's name stays: with a single disk whose all-lost state is
        // index 0, the later variation for index 0 is dropped.
        if (Full() || !seen_.insert(choice).second) {
            return;
        }
        CrossState state{"w" + std::to_string(window_) + "-" + name, window_, {}};
        for (std::size_t d = 0; d < choice.size(); ++d) {
            state.disks.push_back(cuts_[d].states[choice[d]]);
        }
        states_.push_back(std::move(state));
    }

    std::vector<std::size_t> Extreme(bool kept) const {
        std::vector<std::size_t> choice;
        for (const DiskCuts &cuts : cuts_) {
            choice.push_back(kept ? cuts.allKept : cuts.allLost);
        }
        return choice;
    }

    const std::vector<DiskCuts> &Cuts() const { return cuts_; }
    // Moves the states out, so it has to be the last call: Full and Add work on the same list.
    std::vector<CrossState> Take() { return std::move(states_); }

  private:
    std::size_t window_;
    std::vector<DiskCuts> cuts_;
    std::size_t limit_;
    std::set<std::vector<std::size_t>> seen_;
    std::vector<CrossState> states_;
};

// Each disk's states with the others at an extreme, one state of each disk in turn, so that
// a limit cuts all disks' variations alike.
void AddOneDiskVariations(Combiner &combiner, const std::vector<DiskLog> &disks) {
    std::size_t most = 0;
    for (const DiskCuts &cuts : combiner.Cuts()) {
        most = std::max(most, cuts.states.size());
    }
    // With disks of 3 and 5 states there are 5 rounds, and the first disk sits out rounds 3 and 4.
    for (std::size_t s = 0; s < most && !combiner.Full(); ++s) {
        for (std::size_t d = 0; d < disks.size(); ++d) {
            const DiskCuts &cuts = combiner.Cuts()[d];
            if (s >= cuts.states.size()) {
                continue;
            }
            const std::string name = disks[d].name + "-" + cuts.states[s].name;
            // With one disk both passes build the same choice, so the second is dropped and the
            // name needs no suffix.
            for (bool restKept : {false, true}) {
                std::vector<std::size_t> choice = combiner.Extreme(restKept);
                choice[d] = s;
                combiner.Add(choice, disks.size() == 1
                                         ? name
                                         : name + (restKept ? "-rest-kept" : "-rest-lost"));
            }
        }
    }
}

}  // namespace

std::vector<std::size_t> SyncMarks(const Log &log) {
    std::vector<std::size_t> marks;
    for (const Entry &entry : log.entries) {
        if (!entry.Is(kMark) || entry.mark.rfind(kSyncPrefix, 0) != 0) {
            continue;
        }
        // After two marks "sync-3" is due. The check keeps "sync-N" at position N - 1, which
        // WindowRange relies on.
        const std::string expected = kSyncPrefix + std::to_string(marks.size() + 1);
        if (entry.mark != expected) {
            throw std::runtime_error(log.path + ": mark \"" + entry.mark + "\" at entry " +
                                     std::to_string(entry.index) + " where \"" + expected +
                                     "\" was due");
        }
        marks.push_back(entry.index);
    }
    return marks;
}

CutRange WindowRange(const std::vector<std::size_t> &marks, std::size_t window, std::size_t entries,
                     const std::vector<std::size_t> &issued) {
    // The range is half open and leaves the marks out: marks at 10 and 25 in 40 entries give
    // 0..10, 11..25 and 26..40.
    CutRange range{window == 0 ? 0 : marks.at(window - 1) + 1,
                   window < marks.size() ? marks[window] : entries,
                   {}};
    // Scanning upwards gives the ascending order that EnumerateCuts insists on.
    for (std::size_t i = range.to; i < issued.size(); ++i) {
        if (issued[i] != kNotAWrite && issued[i] <= window) {
            range.early.push_back(i);
        }
    }
    return range;
}

std::size_t WindowCount(const std::vector<DiskLog> &disks) {
    std::size_t marks = 0;
    for (std::size_t d = 0; d < disks.size(); ++d) {
        const std::size_t count = SyncMarks(disks[d].log).size();
        if (d > 0 && count != marks) {
            throw std::runtime_error(disks[d].name + " holds " + std::to_string(count) +
                                     " sync marks, " + disks[0].name + " " + std::to_string(marks));
        }
        marks = count;
    }
    return marks + 1;
}

std::vector<CrossState> WindowStates(const std::vector<DiskLog> &disks, std::size_t window,
                                     const CrossOptions &options) {
    std::vector<DiskCuts> cuts;
    for (const DiskLog &disk : disks) {
        CutOptions own = options.cuts;
        // The seed depends on the disk's name and not on its place, so reordering the disks leaves
        // each one's samples as they were.
        own.seed = MixSeed(options.cuts.seed, NameNumber(disk.name));
        const std::vector<std::size_t> marks = SyncMarks(disk.log);
        if (window > marks.size()) {
            throw std::invalid_argument(disk.name + " has no window " + std::to_string(window));
        }
        cuts.push_back(EnumerateCuts(
            disk.log, WindowRange(marks, window, disk.log.entries.size(), disk.issued), own));
    }
    Combiner combiner(window, std::move(cuts), options.limit);
    combiner.Add(combiner.Extreme(false), "all-lost");
    combiner.Add(combiner.Extreme(true), "all-kept");
    AddOneDiskVariations(combiner, disks);
    std::mt19937_64 random(MixSeed(options.cuts.seed, window));
    // A repeated draw still uses up its turn, so the mix numbers can have gaps.
    for (std::size_t sample = 0; sample < options.combinations && !combiner.Full(); ++sample) {
        std::vector<std::size_t> choice;
        for (const DiskCuts &disk : combiner.Cuts()) {
            // EnumerateCuts adds at least the state with no chosen writes, so the divisor is not
            // zero.
            choice.push_back(static_cast<std::size_t>(random() % disk.states.size()));
        }
        combiner.Add(choice, "mix" + std::to_string(sample));
    }
    return combiner.Take();
}

}  // namespace blocklog
