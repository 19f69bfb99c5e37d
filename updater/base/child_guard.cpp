// Children die with the run. A child that writes on the volume or the boot partition (the
// extractor, cp, mv) and outlived a killed updater would go on writing into the files of the
// next run, so every child gets SIGKILL when the process that forked it dies. The handler
// sits on fork itself: it reaches the core library's process operations, the pipe children
// and the runners of this program alike, without making the core library (which other
// programs link) give its children a life span they may not want.
//
// A firmware or boot-loader writer is the one exception: killing it half-way is worse than
// letting it finish, so its child is set free of the run instead (FirmwareWriterFork).
#include "updater/base/child_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "updater/updater.h"

namespace {

// The process that is forking, as the child reads it from its copy of memory: the parent the
// child must still have once its signal is set.
pid_t g_forkingProcess = 0;

// Per thread: the child's copy is the forking thread's, so a fork from another thread is
// never taken for the writer.
constinit thread_local bool t_firmwareWriterFork = false;

void RecordForkingProcess() {
    g_forkingProcess = getpid();
}

void TieChildToParent() {
    // A parent that died between the fork and the prctl sent no signal: the child ends as the
    // signal would have ended it. So does a child whose signal cannot be set.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != g_forkingProcess) {
        kill(getpid(), SIGKILL);
    }
}

// A terminal's signals go to the run's process group, which the writer leaves at once. Its
// mask is the one the updater holds while it waits for the writer; the writer gets none, and
// what the updater ignores, the writer takes at its default action.
void SetWriterFree() {
    (void)setsid();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        // Fails, harmlessly, for SIGKILL, SIGSTOP and the signals the C library keeps.
        (void)sigaction(sig, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

void PrepareChild() {
    if (t_firmwareWriterFork) {
        SetWriterFree();
    } else {
        TieChildToParent();
    }
}

}  // namespace

FirmwareWriterFork::FirmwareWriterFork() : previous_(t_firmwareWriterFork) {
    t_firmwareWriterFork = true;
}

FirmwareWriterFork::~FirmwareWriterFork() {
    t_firmwareWriterFork = previous_;
}

int UPDTTieChildrenToRun() {
    // Once per process: a second registration would run the handler twice in every child.
    static const int registered = pthread_atfork(RecordForkingProcess, nullptr, PrepareChild);
    return registered;
}
