/*
 * Forks once; in the child, standard input, output and error go to /dev/null before the call
 * returns there.
 */
#include <syslog.h>
#include <unistd.h>

#include "core/process/proc_internal.h"

extern "C" pid_t TLIBCProcForkCloseIo(void) {
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (pid == 0) {
        kelo::proc::NullStdio();
    }
    return pid;
}
