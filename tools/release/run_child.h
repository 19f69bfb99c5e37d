// The one way the release tools run a program of the system (tar, xz): as an argument vector,
// never through a shell, since the words carry paths from a description. The child is waited
// for on every way out and no descriptor of the tool is left open behind it.
#ifndef TOOLS_RELEASE_RUN_CHILD_H
#define TOOLS_RELEASE_RUN_CHILD_H

#include <string>
#include <vector>

namespace release {

// Where the child's standard output and error go; by default both are the tool's own.
struct ChildOutput {
    std::string *captured = nullptr;  // the standard output read whole into this
    std::string newFile;              // or into a file made for it here: it must not exist
    bool discardErrors = false;       // the standard error to "/dev/null"
};

// Runs argv (argv[0] the program's absolute path; the search path is never used) with the
// tool's environment and standard input: true when it exited with 0 and its output was taken
// whole. *output.captured holds what the child wrote, also when it fails.
bool RunChild(const std::vector<std::string> &argv, const ChildOutput &output = {});

}  // namespace release

#endif
