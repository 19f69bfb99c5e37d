// The settings a test gives the library (see call_recorder.h), taken out of the environment
// as it loads, and what the program's children inherit of them.
#ifndef TOOLS_CALLREC_SETTINGS_H
#define TOOLS_CALLREC_SETTINGS_H

#include <sys/types.h>

namespace callrec {

// Plain zero-initialised data, filled in by the library's constructor: no other file's
// initialisation order matters to them.
extern char g_file[4096];  // CALL_RECORDER_FILE; "" records nothing
extern char g_preload[4096];
extern char g_asanOptions[4096];  // as the program got them: a sanitized child needs them too
extern bool g_child;              // a child of the program: the file-system trace only
extern pid_t g_program;           // the program, for itself and the children that run on in a
                                  // copy of it; 0 in a child that ran a program of its own
extern char g_atSleep[4096];
extern char g_atUnlink[4096];
extern long g_failMount;
extern long g_busyUmount;
extern char g_failFsync[4096];
extern long g_failFsyncNth;  // 0: every fsync of the path
extern char g_failWritePlace[16];
extern long g_failWriteNth;
extern int g_failWriteErrno;
extern char g_vfatDevice[4096];  // CALL_RECORDER_VFAT, devices separated by commas; ""
                                 // tells every file system as it is
extern char g_markLogs[4096];    // CALL_RECORDER_MARK_LOGS: write logs, separated by commas
extern char g_killKind[32];
extern long g_killAt;
extern bool g_pointTimes;  // CALL_RECORDER_POINT_TIMES

// Puts the trace's settings into this process's environment, for the child an exec starts.
void PassOnTrace();
// envp without the library's names, then its own: for the child an execve starts.
char **ChildEnvironment(char *const envp[]);

}  // namespace callrec

#endif
