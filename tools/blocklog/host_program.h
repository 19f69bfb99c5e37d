// The host's file-system programs (e2fsck, debugfs, fsck.vfat, mcopy), run as an argument
// vector without a shell, since the words carry image paths.
#ifndef TOOLS_BLOCKLOG_HOST_PROGRAM_H
#define TOOLS_BLOCKLOG_HOST_PROGRAM_H

#include <cstddef>
#include <string>
#include <vector>

namespace blocklog {

struct ProgramResult {
    int status = 0;      // the exit status; 128 + the signal's number when a signal ended it
    std::string output;  // standard output and error together, in the order written
};

// Runs argv; argv[0] is a program's name, looked for on the search path and then in the
// system directories root's search path holds (the programs live in sbin). Throws
// std::runtime_error when it cannot be found or started.
ProgramResult RunProgram(const std::vector<std::string> &argv);

// The first lines of text (each with its newline).
std::string FirstLines(const std::string &text, std::size_t lines);

}  // namespace blocklog

#endif
