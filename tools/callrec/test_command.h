// The commands a test has run at points of the program (CALL_RECORDER_AT_SLEEP,
// CALL_RECORDER_AT_UNLINK, see call_recorder.h).
#ifndef TOOLS_CALLREC_TEST_COMMAND_H
#define TOOLS_CALLREC_TEST_COMMAND_H

namespace callrec {

// Runs command with "/bin/sh -c", argument (when not null) as its $1, and waits for it; it
// gets CALL_RECORDER_FILE, to append lines of its own, and is no part of the program's trace.
// A command that fails is recorded as "LABEL command failed STATUS", one that cannot start as
// "LABEL command not started ERRNO". errno is kept.
void RunTestCommand(const char *command, const char *label, const char *argument);

}  // namespace callrec

#endif
