// The power-cut states of a run's disks laid out for the checks: one directory per state with
// each disk's image, and a manifest of them all.
#ifndef TOOLS_BLOCKLOG_STATES_OUTPUT_H
#define TOOLS_BLOCKLOG_STATES_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

#include "cross_disk.h"

namespace blocklog {

struct DiskSource {
    std::string name;   // "keloboot2"
    std::string start;  // its image before the run
    std::string log;    // its write log
};

// Reads the logs (each checked against its starting image's size) and writes, for every
// window, OUT/<state>/<disk>.img (unless images is false) and a line of OUT/states.tsv:
// name, window, then each disk's state ("f17 +18 +20:0+4"). The states written.
std::size_t WriteStates(const std::vector<DiskSource> &sources, const std::string &out,
                        const CrossOptions &options, bool images = true);

}  // namespace blocklog

#endif
