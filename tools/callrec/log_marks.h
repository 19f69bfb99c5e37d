// Marks in the kernel's write logs at each of the program's syncs, so that the logs of
// several disks line up: a power cut between two marks leaves each disk as its log shows it
// somewhere between the same two marks.
#ifndef TOOLS_CALLREC_LOG_MARKS_H
#define TOOLS_CALLREC_LOG_MARKS_H

namespace callrec {

// Writes "sync-N" (N counted over the program and its children) into every write log named
// by CALL_RECORDER_MARK_LOGS; does nothing without it. Keeps errno.
void MarkLogs();

}  // namespace callrec

#endif
