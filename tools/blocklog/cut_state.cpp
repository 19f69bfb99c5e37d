// What one state is: its sectors and its short description.
#include "cut_states.h"

namespace blocklog {

std::string Describe(const CutState &state) {
    std::string text = state.flush ? "f" + std::to_string(*state.flush) : "start";
    for (const KeptWrite &kept : state.kept) {
        text += " +" + std::to_string(kept.entry);
        for (const Span &span : kept.spans) {
            text += ":" + std::to_string(span.first) + "+" + std::to_string(span.count);
        }
    }
    return text;
}

// Spans count from the write's first sector: for a write at sector 100, the span 4+3 paints from
// 104 up to but not including 107.
void PaintKept(SectorMap &map, const Entry &entry, const std::vector<Span> &spans) {
    if (spans.empty()) {
        map.Paint(entry.sector, entry.sector + entry.sectors, entry.index);
    }
    for (const Span &span : spans) {
        map.Paint(entry.sector + span.first, entry.sector + span.first + span.count, entry.index);
    }
}

SectorMap Applied(const Log &log, const CutState &state) {
    SectorMap map;
    const std::size_t durable = state.flush ? *state.flush : 0;
    // The flush entry itself stays out here: data it carries may still be lost, so it is listed in
    // kept if it reached the disk.
    for (std::size_t i = 0; i < durable; ++i) {
        if (log.entries[i].Changes()) {
            PaintKept(map, log.entries[i], {});
        }
    }
    // Painted after the durable writes and in log order, so that a later write to a sector wins.
    for (const KeptWrite &kept : state.kept) {
        PaintKept(map, log.entries[kept.entry], kept.spans);
    }
    return map;
}

}  // namespace blocklog
