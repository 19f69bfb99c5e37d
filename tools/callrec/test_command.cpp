#include "tools/callrec/test_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tools/callrec/interpose.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

namespace callrec {

// Only the shell it starts is waited for, so the command may leave a process of its own
// running behind it.
void RunTestCommand(const char *command, const char *label, const char *argument) {
    const int saved = errno;
    // Not a point of the program's own: the real fork.
    static auto realFork = Next<pid_t (*)()>("fork");
    pid_t pid = realFork();
    if (pid == 0) {
        unsetenv("LD_PRELOAD");
        unsetenv("CALL_RECORDER_CHILD");
        setenv("CALL_RECORDER_FILE", g_file, 1);
        execl("/bin/sh", "sh", "-c", command, "sh", argument, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Record("%s command failed %d", label, status);
        }
    } else {
        Record("%s command not started %d", label, errno);
    }
    errno = saved;
}

}  // namespace callrec
