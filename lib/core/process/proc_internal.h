// Internal to the core library: what the process operations share. Child-side helpers run
// between fork and exec, so they only make system calls and never set the error state.
#ifndef KELO_CORE_PROC_INTERNAL_H
#define KELO_CORE_PROC_INTERNAL_H

#include <signal.h>
#include <sys/types.h>

#include <cstdarg>

#include "core/core.h"

namespace kelo::proc {

// Exit status of a child that could not run its program: run-and-wait children, and pipe
// children (which report it as a shell would).
inline constexpr int kExecFailedStatus = 255;
inline constexpr int kPipeExecFailedStatus = 127;
inline constexpr char kDevNull[] = "/dev/null";

// The vector path, arguments up to the first null, null: malloc'ed, released with free.
// Null when memory runs out.
char **BuildArgv(const char *path, va_list args);

// Puts "/dev/null" on standard input, output and error; a failed open leaves them as they are.
void NullStdio();
// Closes every descriptor from first up to the process's open-file limit.
void CloseDescriptorsFrom(int first);
// Takes on the identity (user, group, supplementary groups) of the owner of path's file.
// false when any step fails; the caller must then not run the program.
[[nodiscard]] bool SwitchToOwner(const char *path);

// Keeps children waitable. A caller that ignores SIGCHLD (SIG_IGN, or SA_NOCLDWAIT) would
// have the kernel reap them, and a wait would find nothing: while any hold is taken, SIGCHLD
// has the default action (or the caller's handler) without SA_NOCLDWAIT; the last release
// puts the caller's action back unless it was changed meanwhile. Process-wide: a run-and-wait
// holds it from the fork to the wait, a pipe child from TLIBCProcPopenV to TLIBCProcPclose.
void HoldChildrenWaitable();
void ReleaseChildrenWaitable();

class ChildWaitScope {
  public:
    ChildWaitScope() { HoldChildrenWaitable(); }
    ~ChildWaitScope() { ReleaseChildrenWaitable(); }
    ChildWaitScope(const ChildWaitScope &) = delete;
    ChildWaitScope &operator=(const ChildWaitScope &) = delete;
};

// Result of waiting for a run-and-wait child. A wait that fails, also because the child was
// reaped elsewhere, tells nothing of how the child ended: Failed.
enum class WaitResult { Exited, Failed, Signalled };

// Waits for pid, repeating when interrupted. exitCode is set for WaitResult::Exited.
WaitResult WaitForChild(pid_t pid, int *exitCode);

// The raw wait status of pid, repeating when interrupted; false when the wait failed.
[[nodiscard]] bool WaitStatus(pid_t pid, int *status);

// What a run-and-wait child does once the fork flags have prepared it: runs its program, or
// ends with kExecFailedStatus. Never returns.
using ChildMain = void (*)(const void *context);

// The one start-and-wait path of the run-and-wait operations: forks with forkFlags, runs
// childMain(context) in the child and, with wait, waits for it. The exit code; 0 when not
// waiting (or detached: the program runs in a grandchild); -1 when the fork or the wait
// failed or the child was killed by a signal, for the operation to set ERR_EXEC_FAILED in
// its own name.
int StartAndWait(int forkFlags, bool wait, ChildMain childMain, const void *context);

// The run-and-wait of TLIBCProcExecl with the argument list already started.
int ExeclV(const char *path, int flags, va_list args);

// ---- Pipe child records --------------------------------------------------------------

// One open pipe stream and the child at its other end.
struct PipeChild {
    FILE *stream;
    pid_t pid;
    PipeChild *next;
};

// The process-wide list of open pipe streams, newest first. Read and changed only while the
// spin lock is held.
PipeChild *&PipeChildren();
void LockPipeChildren();
void UnlockPipeChildren();

}  // namespace kelo::proc

#endif
