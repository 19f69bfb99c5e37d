// What the update record left by a run says, in the explanation: the step the run was in, what
// the backup holds for which medium, what the next run will do first, and the commands that
// put the old files back by hand, row by row as the record describes them.
#ifndef TOOLS_EXPLAIN_RECORD_EXPLANATION_H
#define TOOLS_EXPLAIN_RECORD_EXPLANATION_H

#include <string>
#include <vector>

#include "failure_explanation.h"

namespace explain {

// The record's sentences; empty when there is no record.
std::string RecordSentence(const Evidence &evidence);
// True when every file the record says the backup holds is there as described.
bool RecordBackupWhole(const Evidence &evidence);
// The commands that put the boot partition back as the record describes it: the temporary
// leftovers of an interrupted write removed, each backed-up file copied back (the list
// last), each file that was new to the partition removed.
std::vector<std::string> RestoreByRecord(const Evidence &evidence, const std::string &mountPoint);

}  // namespace explain

#endif
