// Runs a command whose words carry outside text (paths from options, names read from
// directories or lists, a tool's output) as an argument vector, never through a shell, so no
// word can become shell syntax. Output redirection is done on the child's descriptors.
#ifndef UPDATER_RUN_COMMAND_H
#define UPDATER_RUN_COMMAND_H

#include <string>
#include <vector>

enum class OutputRedirect {
    None,      // the child writes to the updater's standard output
    Truncate,  // "> path"
    Append,    // ">> path"
};

struct CommandOutput {
    OutputRedirect redirect = OutputRedirect::None;
    std::string path;
};

// Runs argv (argv[0] the program's absolute path; the search path is never used) with the
// updater's environment and working directory, standard output sent where output says, and
// no other descriptor of the updater but the standard three. 0 when the command exits with 0;
// -1 when it exits otherwise, is killed by a signal or cannot be run, logged with the command
// as it would read on a shell line. An empty argv gives -1.
int UPDTRunCommand(const std::vector<std::string> &argv, const CommandOutput &output = {});

// The command as a shell line would show it, for log messages: the words joined by blanks,
// then " > path" or " >> path".
std::string UPDTCommandText(const std::vector<std::string> &argv, const CommandOutput &output = {});

#endif
