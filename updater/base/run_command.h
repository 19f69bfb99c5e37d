// Runs a command whose words carry outside text (paths from options, names read from
// directories or lists, a tool's output) as an argument vector, never through a shell, so no
// word can become shell syntax. Output redirection is done on the child's descriptors.
//
// The program has three ways to start a process; each has its place:
// - UPDTRunCommand (here): anything whose words carry outside text, and any tool whose output
//   the program reads. It holds the one rule for a command's outcome: exit status 0 is
//   success; a non-zero exit, an end by a signal, a program that cannot be started and a
//   child that cannot be waited for are failures. A writer of firmware or of a boot loader
//   that must not be stopped half-way goes through UPDTRunFirmwareWriter
//   (firmware_writer.h), which runs it here, set free of the run's life.
// - UPDTExecute (updater.h): fixed command lines only, written in the source as they run,
//   where the shell's own syntax (redirections, pipes) is wanted. No outside text ever
//   reaches it.
// - TLIBCExecl (core library): fixed argument lists where the core library's rules are
//   wanted: its fork flags (environment cleared, "/dev/null" for the standard streams, a new
//   session in "/") and its results (the exit code, 255 when the program cannot start).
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
    // A file the caller has already opened at path (made afresh, say, and to be synced
    // afterwards): the output goes to this descriptor, and path only names it in the log.
    int fd = -1;
};

enum class CommandLog {
    Failures,  // a failure is logged with the command line and its status
    None,      // the caller reports a failure in its own words
};

// Runs argv (argv[0] the program's absolute path; the search path is never used) with the
// updater's environment and working directory, standard output sent where output says, and
// no other descriptor of the updater but the standard three. 0 when the command exits with 0;
// -1 when it exits otherwise, is killed by a signal, cannot be run or cannot be waited for,
// logged with the command as it would read on a shell line unless log says otherwise. An
// empty argv gives -1.
[[nodiscard]] int UPDTRunCommand(const std::vector<std::string> &argv,
                                 const CommandOutput &output = {},
                                 CommandLog log = CommandLog::Failures);
// As above, with the standard output captured whole into *text (replacing what it held). The
// text holds what the command wrote also when it fails.
[[nodiscard]] int UPDTRunCommand(const std::vector<std::string> &argv, std::string *text,
                                 CommandLog log = CommandLog::Failures);
// As above, with the standard output captured as lines without their line ends; a last line
// without one counts as a line.
[[nodiscard]] int UPDTRunCommand(const std::vector<std::string> &argv,
                                 std::vector<std::string> *lines,
                                 CommandLog log = CommandLog::Failures);

// For a caller that judges the outcome itself: runs argv as above with no redirection and
// logs nothing. The wait status of a command that ran (any exit status, or the signal that
// ended it), or -1 when the program could not be started (a failed exec is reported by the
// child, so a program's own exit 127 or 255 is not mistaken for it), forked or waited for.
[[nodiscard]] int UPDTRunCommandStatus(const std::vector<std::string> &argv);

// The command as a shell line would show it, for log messages: the words joined by blanks,
// then " > path" or " >> path".
std::string UPDTCommandText(const std::vector<std::string> &argv, const CommandOutput &output = {});

#endif
