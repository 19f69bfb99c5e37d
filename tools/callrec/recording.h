// The recording: the lines of the file CALL_RECORDER_FILE names (see call_recorder.h).
#ifndef TOOLS_CALLREC_RECORDING_H
#define TOOLS_CALLREC_RECORDING_H

#include <cstddef>

namespace callrec {

// Appends the line to the recording, when there is one; errno is kept.
void Record(const char *format, ...);
// A write of the program's to the progress file: "progress RECORD", then its kill point.
void RecordProgress(int fd, const void *data, std::size_t size);
// "WHEN boot-sem VALUE": the boot-media semaphore's value now, "none" when nobody created it.
void RecordBootSem(const char *when);
// text, or "(null)" for a null pointer the program passed.
const char *Text(const char *text);

}  // namespace callrec

#endif
