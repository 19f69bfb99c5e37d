// Runs host tools (mkfs, sfdisk, cp) for the simulator with an argument vector.
#ifndef KELOSIM_HOST_EXEC_H
#define KELOSIM_HOST_EXEC_H

#include <string>
#include <vector>

namespace kelosim {

// Runs argv[0] (searched in PATH) with stdin from input; throws std::runtime_error with the
// tool's output when it does not exit with status 0.
void RunHostTool(const std::vector<std::string> &argv, const std::string &input = {});

}  // namespace kelosim

#endif
