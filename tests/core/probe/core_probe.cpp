// core_probe: runs operations of the core library's lock and process parts inside a simulated
// appliance, where "/run/kelosdk/lock" and "/tmp" belong to the test.
//
//   core_probe lock STEP...     runs the steps in one process, printing one line per step:
//     lock:NAMES:OP:TIMEOUT       TLIBCFileLock; prints the result, the error code on failure
//                                 and the number of lock attempts (flock calls that take)
//     unlock:NAMES                TLIBCFileUnlock
//     state:NAME                  this thread's table entry: open, count, held
//     other:NAME:OP               another process tries OP non-blocking on a fresh open of the
//                                 file: "got" or "busy"
//     hold:NAME:OP:MS             another process takes OP and keeps it for MS milliseconds
//                                 (at most until the last step); the step returns once it
//                                 holds the lock
//     fork:FLAGS                  TLIBCProcFork(FLAGS) (or plain fork for "plain"); the child
//                                 reports its table, unlocks everything and tries NAMES of the
//                                 parent's open entries exclusively without waiting
//     mode:NAME                   permission bits of the lock file
//     checkdir                    TLIBCFileLockCheckDir
//   core_probe try PATH OP      exits 0 when a fresh open of PATH takes OP|LOCK_NB, 1 when busy
//   core_probe fds [FILE]       prints its open descriptors (to FILE when given)
//   core_probe child-fds        runs children of the process operations while the parent holds
//                               a lock, a pipe stream and a plain inheritable descriptor, and
//                               prints the descriptors each child sees
//   core_probe sigchld ign|nocldwait
//                               ignores SIGCHLD (SIG_IGN, or SA_NOCLDWAIT on the default
//                               action), then runs "exit 3" through TLIBCExecl, TLIBCProcExecl,
//                               TLIBCProcExecv and TLIBCProcPopen with TLIBCProcPclose; prints
//                               "NAME RESULT ACTION" per call, ACTION the SIGCHLD action after it
//   core_probe reaped-pclose    closes a pipe stream whose child the caller has already reaped:
//                               "pclose RESULT CODE"
//   core_probe popen-unstreamed TLIBCProcPopen of a child that would run for ten seconds,
//                               with the stream's creation failing: "popen RESULT CODE WHEN",
//                               WHEN "at-once" or "late" (after five seconds or more)
//   core_probe mkdirp PATH|-null    KELOFSMkdirP(PATH, end, 0, -1, -1, -1): result, code, end
//   core_probe touch PATH|-null     TLIBCFileTouch(PATH): result
//   core_probe service STEP...      the service configuration operations (see
//                                   core_probe_service.cpp)
//   core_probe volume STEP...       the volume and file-system enumeration (see
//                                   core_probe_volume.cpp)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"

// Every flock call of the library passes through here (the probe links with --wrap=flock), so
// the lock steps can count attempts exactly.
extern "C" int __real_flock(int fd, int operation);
namespace {
int g_takingFlocks = 0;
}  // namespace
extern "C" int __wrap_flock(int fd, int operation) {
    if ((operation & LOCK_UN) == 0) {
        ++g_takingFlocks;
    }
    return __real_flock(fd, operation);
}

// The library's stream creations pass through here too (--wrap=fdopen), so that one can be
// made to fail.
extern "C" FILE *__real_fdopen(int fd, const char *mode);
namespace {
bool g_failNextFdopen = false;
}  // namespace
extern "C" FILE *__wrap_fdopen(int fd, const char *mode) {
    if (g_failNextFdopen) {
        g_failNextFdopen = false;
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fdopen(fd, mode);
}

namespace {

const char *g_self = nullptr;

std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// The table entry whose file is named lock_<name>.
TLIBFileLockEntry *Entry(const std::string &name) {
    std::string path = std::string(TLIB_FILE_LOCK_DIR) + "/lock_" + name;
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if (path == entry->path) {
            return entry;
        }
    }
    fprintf(stderr, "core_probe: no lock named %s\n", name.c_str());
    exit(2);
}

unsigned int Ids(const std::string &names) {
    unsigned int ids = 0;
    for (const auto &name : Split(names, ',')) {
        ids |= Entry(name)->id;
    }
    return ids;
}

int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another program: a fresh process image with no inherited lock state.
int RunTry(const std::string &path, int operation) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::string op = std::to_string(operation);
        execl(g_self, g_self, "try", path.c_str(), op.c_str(), static_cast<char *>(nullptr));
        _exit(3);
    }
    return WaitExit(pid);
}

std::vector<pid_t> g_holders;

void Hold(const std::string &path, int operation, int milliseconds) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        exit(2);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Like any program of the appliance, the holder may come before the library has
        // created the file.
        int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
        if (fd < 0 || __real_flock(fd, operation) != 0) {
            _exit(2);
        }
        char byte = 'h';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(2);
        }
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
        _exit(0);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        fprintf(stderr, "core_probe: the holder could not take %s\n", path.c_str());
        exit(2);
    }
    close(ready[0]);
    g_holders.push_back(pid);
}

// What a forked child finds in its copy of the table, and what it can do with the locks.
[[noreturn]] void ReportChild(unsigned int parentHeld) {
    int open = 0, count = 0, held = 0;
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        open += entry->stream != nullptr;
        count += entry->count;
        held += entry->held;
    }
    int unlock = TLIBCFileUnlock(~0u);
    int lock = TLIBCFileLock(parentHeld | LOCK_EX | LOCK_NB, 0);
    printf("child open=%d count=%d held=%d unlock=%d lock=%d\n", open, count, held, unlock, lock);
    fflush(stdout);
    _exit(0);
}

void Fork(const std::string &flags) {
    unsigned int parentHeld = 0;
    for (TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
        if (entry->stream != nullptr) {
            parentHeld |= entry->id;
        }
    }
    fflush(stdout);
    pid_t pid = flags == "plain"
                    ? fork()
                    : TLIBCProcFork(static_cast<int>(strtol(flags.c_str(), nullptr, 0)));
    if (pid == 0) {
        ReportChild(parentHeld);
    }
    WaitExit(pid);
}

int LockSteps(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < argc; ++i) {
        std::vector<std::string> step = Split(argv[i], ':');
        const std::string &verb = step[0];
        if (verb == "lock" && step.size() == 4) {
            g_takingFlocks = 0;
            unsigned int request = Ids(step[1]) | static_cast<unsigned>(std::stoi(step[2]));
            int result = TLIBCFileLock(request, std::stoi(step[3]));
            if (result == 0) {
                printf("lock 0 attempts=%d\n", g_takingFlocks);
            } else {
                printf("lock %d 0x%04X attempts=%d\n", result, TLIBCErrGet(), g_takingFlocks);
            }
        } else if (verb == "unlock" && step.size() == 2) {
            int result = TLIBCFileUnlock(Ids(step[1]));
            printf("unlock %d\n", result);
        } else if (verb == "state" && step.size() == 2) {
            const TLIBFileLockEntry *entry = Entry(step[1]);
            printf("%s open=%d count=%d held=%d\n", step[1].c_str(), entry->stream != nullptr,
                   entry->count, entry->held);
        } else if (verb == "other" && step.size() == 3) {
            int rc = RunTry(Entry(step[1])->path, std::stoi(step[2]));
            printf("%s other=%s\n", step[1].c_str(), rc == 0 ? "got" : rc == 1 ? "busy" : "error");
        } else if (verb == "hold" && step.size() == 4) {
            Hold(Entry(step[1])->path, std::stoi(step[2]), std::stoi(step[3]));
            printf("%s held by another process\n", step[1].c_str());
        } else if (verb == "fork" && step.size() == 2) {
            Fork(step[1]);
        } else if (verb == "mode" && step.size() == 2) {
            struct stat st {};
            if (stat(Entry(step[1])->path, &st) != 0) {
                printf("%s missing\n", step[1].c_str());
            } else {
                printf("%s mode=%04o\n", step[1].c_str(), st.st_mode & 07777);
            }
        } else if (verb == "checkdir" && step.size() == 1) {
            int result = TLIBCFileLockCheckDir();
            if (result == 0) {
                printf("checkdir 0\n");
            } else {
                printf("checkdir %d 0x%04X\n", result, TLIBCErrGet());
            }
        } else {
            fprintf(stderr, "core_probe: bad step %s\n", argv[i]);
            return 2;
        }
    }
    for (pid_t pid : g_holders) {
        kill(pid, SIGKILL);
        WaitExit(pid);
    }
    return 0;
}

int Try(const char *path, int operation) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 2;
    }
    return __real_flock(fd, operation | LOCK_NB) == 0 ? 0 : 1;
}

std::string OpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    std::map<int, bool> fds;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir)) {
            fds[atoi(entry->d_name)] = true;
        }
    }
    closedir(dir);
    std::string text;
    for (const auto &[fd, present] : fds) {
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    }
    return text;
}

int Fds(const char *file) {
    std::string text = OpenDescriptors() + "\n";
    FILE *out = file != nullptr ? fopen(file, "we") : stdout;
    if (out == nullptr) {
        return 2;
    }
    fputs(text.c_str(), out);
    return file != nullptr ? (fclose(out) == 0 ? 0 : 2) : 0;
}

std::string ReadAll(FILE *stream) {
    std::string text;
    char buffer[256];
    while (TLIBCProcFgets(buffer, sizeof buffer, stream) != nullptr) {
        text += buffer;
    }
    return text;
}

std::string ReadFileText(const char *path) {
    std::string text;
    if (FILE *in = fopen(path, "re")) {
        text = ReadAll(in);
        fclose(in);
    }
    return text;
}

// The children of the process operations must not see the parent's lock stream, pipe streams
// or (where the flags say so) its other descriptors.
int ChildFds() {
    constexpr char kOut[] = "/tmp/child-fds";
    if (TLIBCFileLock(TLIB_FILE_LOCK_HOST | LOCK_EX, 0) != 0) {
        printf("lock failed 0x%04X\n", TLIBCErrGet());
        return 1;
    }
    // A pipe stream whose child waits for its input to end, and a plain descriptor that
    // nothing marked close-on-exec.
    FILE *first = TLIBCProcPopen("/bin/cat", "w", static_cast<char *>(nullptr));
    int plain = open("/dev/zero", O_RDONLY);
    printf("parent lock=%d pipe=%d plain=%d all=%s\n", fileno(TLIBCFileLockTableGet()[4].stream),
           fileno(first), plain, OpenDescriptors().c_str());

    FILE *second = TLIBCProcPopen(g_self, "r", "fds", static_cast<char *>(nullptr));
    printf("popen %s", ReadAll(second).c_str());
    TLIBCProcPclose(second);

    TLIBCProcExecl(g_self, TLIB_PROC_FORK_CLOSE_FDS | TLIB_PROC_FORK_NULL_STDIO, "fds", kOut,
                   static_cast<char *>(nullptr));
    printf("execl-close-fds %s", ReadFileText(kOut).c_str());

    TLIBCExecl(g_self, "fds", kOut, static_cast<char *>(nullptr));
    printf("execl-standard %s", ReadFileText(kOut).c_str());

    char *const argv[] = {const_cast<char *>(g_self), const_cast<char *>("fds"),
                          const_cast<char *>(kOut), nullptr};
    TLIBCProcExecv(g_self, argv, 1);
    printf("execv %s", ReadFileText(kOut).c_str());

    close(plain);
    int status = TLIBCProcPclose(first);
    TLIBCFileUnlock(TLIB_FILE_LOCK_HOST);
    printf("closed %d %s\n", status, OpenDescriptors().c_str());
    return 0;
}

// The SIGCHLD action as "ign", "dfl" or "handler", with "+nocldwait" when the flag is set.
std::string SigchldAction() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0) {
        return "?";
    }
    std::string text = (action.sa_flags & SA_SIGINFO) != 0 ? "handler"
                       : action.sa_handler == SIG_IGN      ? "ign"
                       : action.sa_handler == SIG_DFL      ? "dfl"
                                                           : "handler";
    return (action.sa_flags & SA_NOCLDWAIT) != 0 ? text + "+nocldwait" : text;
}

int Sigchld(const std::string &how) {
    struct sigaction ignore {};
    ignore.sa_handler = how == "ign" ? SIG_IGN : SIG_DFL;
    ignore.sa_flags = how == "nocldwait" ? SA_NOCLDWAIT : 0;
    if (sigaction(SIGCHLD, &ignore, nullptr) != 0) {
        return 2;
    }
    // Each result is taken before the action is read.
    auto show = [](const char *name, int result) {
        printf("%s %d %s\n", name, result, SigchldAction().c_str());
    };
    constexpr char kSh[] = "/bin/sh";
    show("execl", TLIBCExecl(kSh, "-c", "exit 3", static_cast<char *>(nullptr)));
    show("procexecl", TLIBCProcExecl(kSh, 0, "-c", "exit 3", static_cast<char *>(nullptr)));
    char *const argv[] = {const_cast<char *>(kSh), const_cast<char *>("-c"),
                          const_cast<char *>("exit 3"), nullptr};
    show("execv", TLIBCProcExecv(kSh, argv, 1));
    FILE *pipe = TLIBCProcPopen(kSh, "r", "-c", "exit 3", static_cast<char *>(nullptr));
    if (pipe == nullptr) {
        return 2;
    }
    ReadAll(pipe);  // the child has ended when its end of the pipe closes
    show("pclose", TLIBCProcPclose(pipe));
    return 0;
}

int ReapedPclose() {
    FILE *pipe = TLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", static_cast<char *>(nullptr));
    if (pipe == nullptr) {
        return 2;
    }
    ReadAll(pipe);
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) {
        return 2;
    }
    TLIBCErrSet(0, "probe", 0);
    int result = TLIBCProcPclose(pipe);
    printf("pclose %d 0x%04X\n", result, TLIBCErrGet());
    return 0;
}

// A pipe child whose stream cannot be made must not be waited for until it ends by itself.
int PopenUnstreamed() {
    const auto start = std::chrono::steady_clock::now();
    g_failNextFdopen = true;
    TLIBCErrSet(0, "probe", 0);
    FILE *pipe = TLIBCProcPopen("/bin/sh", "r", "-c", "sleep 10", static_cast<char *>(nullptr));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    printf("popen %s 0x%04X %s\n", pipe != nullptr ? "stream" : "null", TLIBCErrGet(),
           elapsed < std::chrono::seconds(5) ? "at-once" : "late");
    return 0;
}

int MkdirP(const char *path) {
    const char *end = nullptr;
    int result = KELOFSMkdirP(path, &end, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                              static_cast<mode_t>(-1));
    printf("%d 0x%04X %s\n", result, result == 0 ? 0 : TLIBCErrGet(),
           end != nullptr ? end : "(none)");
    return 0;
}

}  // namespace

// The service configuration steps, in core_probe_service.cpp.
int ServiceSteps(int argc, char **argv);
// The volume and file-system steps, in core_probe_volume.cpp.
int VolumeSteps(int argc, char **argv);

int main(int argc, char **argv) {
    g_self = argv[0];
    if (argc >= 2 && strcmp(argv[1], "service") == 0) {
        return ServiceSteps(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "volume") == 0) {
        return VolumeSteps(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "lock") == 0) {
        return LockSteps(argc - 2, argv + 2);
    }
    if (argc == 4 && strcmp(argv[1], "try") == 0) {
        return Try(argv[2], atoi(argv[3]));
    }
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "fds") == 0) {
        return Fds(argc == 3 ? argv[2] : nullptr);
    }
    if (argc == 2 && strcmp(argv[1], "child-fds") == 0) {
        return ChildFds();
    }
    if (argc == 3 && strcmp(argv[1], "sigchld") == 0) {
        return Sigchld(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "reaped-pclose") == 0) {
        return ReapedPclose();
    }
    if (argc == 2 && strcmp(argv[1], "popen-unstreamed") == 0) {
        return PopenUnstreamed();
    }
    if (argc == 3 && strcmp(argv[1], "mkdirp") == 0) {
        return MkdirP(strcmp(argv[2], "-null") == 0 ? nullptr : argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "touch") == 0) {
        printf("%d\n", TLIBCFileTouch(strcmp(argv[2], "-null") == 0 ? nullptr : argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: core_probe lock|try|fds|child-fds|mkdirp|touch ...\n");
    return 2;
}
