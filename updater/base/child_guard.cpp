// Children die with the run. A child that writes on the volume or the boot partition (the
// extractor, cp, mv) and outlived a killed updater would go on writing into the files of the
// next run, so every child gets SIGKILL when the process that forked it dies. The handler
// sits on fork itself: it reaches the core library's process operations, the pipe children
// and the runners of this program alike, without making the core library (which other
// programs link) give its children a life span they may not want.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "updater/updater.h"

namespace {

// The process that is forking, as the child reads it from its copy of memory: the parent the
// child must still have once its signal is set.
pid_t g_forkingProcess = 0;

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

}  // namespace

int UPDTTieChildrenToRun() {
    // Once per process: a second registration would run the handler twice in every child.
    static const int registered = pthread_atfork(RecordForkingProcess, nullptr, TieChildToParent);
    return registered;
}
