#include "cut_state.h"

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

}  // namespace blocklog
