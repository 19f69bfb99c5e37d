// The image of one disk in a power-cut state: the disk as it was before the run with the
// state's writes laid on it (a discarded sector reads as zeroes). The copy shares the starting
// image's blocks where the file system can (a reflink), else copies only its data, and then
// writes only the sectors the state changes, each once.
#ifndef TOOLS_BLOCKLOG_STATE_IMAGE_H
#define TOOLS_BLOCKLOG_STATE_IMAGE_H

#include <string>

#include "cut_states.h"
#include "log_reader.h"

namespace blocklog {

// Writes out (replaced when it exists) from start and the log. Throws std::runtime_error
// naming the file and the step that failed.
void WriteStateImage(const Log &log, const CutState &state, const std::string &start,
                     const std::string &out);

}  // namespace blocklog

#endif
