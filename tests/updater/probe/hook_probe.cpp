// hook_probe: runs the updater's hook runner inside a simulated appliance over a table of test
// actions whose results the caller chooses, so the runner's failure paths can be seen.
//   hook_probe [-i] pre|post ENTRY...
//     -i     the runner's waits are interrupted: a signal whose handler does not restart
//            system calls arrives every few milliseconds while the table runs
//     ENTRY  BUILD:soft|hard:RESULT   an action that returns RESULT (a number), or ends by
//                                     SIGKILL when RESULT is "kill"
// The run reads the installed build as the updater does. Prints "result=N" and exits with the
// runner's result, as the updater does. Every action appends to "/tmp/hook_probe.record":
//   "ran I"               action I (counted from 0) ran
//   "overlap I"           action I started while another action was still running
//   "stdio I FD TARGET"   its standard descriptor FD was not "/dev/null" but TARGET
//   "exit handlers ran"   a child ran the probe's exit handlers
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "updater/hooks/hook_table.h"

namespace {

constexpr char kRecord[] = "/tmp/hook_probe.record";
constexpr char kRunning[] = "/tmp/hook_probe.running";
constexpr char kDevNull[] = "/dev/null";
constexpr int kMaxEntries = 8;
// Long enough that an action started before the previous one ended finds it still running.
constexpr auto kActionTime = std::chrono::milliseconds(200);
constexpr suseconds_t kInterruptEvery = 20000;  // microseconds

struct Behaviour {
    bool kill = false;
    int result = 0;
};

Behaviour gBehaviour[kMaxEntries];
pid_t gProbePid;

void Record(const std::string &line) {
    int fd = open(kRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

template <int I>
int Action() {
    int marker = open(kRunning, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0) {
        Record("overlap " + std::to_string(I));
    } else {
        close(marker);
    }
    Record("ran " + std::to_string(I));
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) {
            snprintf(target, sizeof target, "(%s)", strerror(errno));
        }
        if (strcmp(target, kDevNull) != 0) {
            Record("stdio " + std::to_string(I) + " " + std::to_string(fd) + " " + target);
        }
    }
    std::this_thread::sleep_for(kActionTime);
    if (marker >= 0) {
        unlink(kRunning);
    }
    if (gBehaviour[I].kill) {
        raise(SIGKILL);
    }
    return gBehaviour[I].result;
}

template <int... I>
constexpr HookAction ActionAt(int index, std::integer_sequence<int, I...>) {
    constexpr HookAction actions[] = {Action<I>...};
    return actions[index];
}

void AtExit() {
    if (getpid() != gProbePid) {
        Record("exit handlers ran");
    }
}

void Interrupted(int) {}

// Timers are not inherited by a child: only the runner's own calls are interrupted.
bool InterruptWaits() {
    struct sigaction action {};
    action.sa_handler = Interrupted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    itimerval every{{0, kInterruptEvery}, {0, kInterruptEvery}};
    return sigaction(SIGALRM, &action, nullptr) == 0 &&
           setitimer(ITIMER_REAL, &every, nullptr) == 0;
}

int Usage() {
    fprintf(stderr, "usage: hook_probe [-i] pre|post BUILD:soft|hard:RESULT|kill ...\n");
    return 2;
}

bool ParseEntry(const char *text, int index, HookEntry *entry) {
    char type[8] = {};
    char result[16] = {};
    unsigned build = 0;
    if (sscanf(text, "%u:%7[a-z]:%15s", &build, type, result) != 3) {
        return false;
    }
    if (strcmp(type, "soft") != 0 && strcmp(type, "hard") != 0) {
        return false;
    }
    if (strcmp(result, "kill") == 0) {
        gBehaviour[index].kill = true;
    } else {
        char *end = nullptr;
        gBehaviour[index].result = static_cast<int>(strtol(result, &end, 10));
        if (*end != '\0') {
            return false;
        }
    }
    *entry = {build, ActionAt(index, std::make_integer_sequence<int, kMaxEntries>()),
              strcmp(type, "soft") == 0 ? HOOK_TYPE_SOFT : HOOK_TYPE_HARD};
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool interrupt = argc > 1 && strcmp(argv[1], "-i") == 0;
    int first = interrupt ? 2 : 1;
    if (argc <= first || argc - first - 1 > kMaxEntries ||
        (strcmp(argv[first], "pre") != 0 && strcmp(argv[first], "post") != 0)) {
        return Usage();
    }
    HookType type = strcmp(argv[first], "pre") == 0 ? HookType::Pre : HookType::Post;
    HookEntry table[kMaxEntries + 1] = {};
    for (int i = first + 1; i < argc; ++i) {
        if (!ParseEntry(argv[i], i - first - 1, &table[i - first - 1])) {
            return Usage();
        }
    }
    unlink(kRecord);
    unlink(kRunning);
    gProbePid = getpid();
    atexit(AtExit);
    // A pipe on standard input, as the output and error already are: every standard stream
    // of an action that lands on "/dev/null" was put there by the runner.
    int in[2];
    if (pipe(in) != 0 || dup2(in[0], STDIN_FILENO) < 0) {
        perror("hook_probe: pipe");
        return 2;
    }
    if (interrupt && !InterruptWaits()) {
        perror("hook_probe: timer");
        return 2;
    }
    int result = RunHookTable(type, table);
    if (interrupt) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    printf("result=%d\n", result);
    // Every action's child has been waited for.
    errno = 0;
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) {
        printf("children left\n");
    }
    return result;
}
