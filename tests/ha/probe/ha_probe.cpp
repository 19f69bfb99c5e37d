// ha_probe: runs the high-availability queries inside a simulated appliance, where the cluster
// software's files ("/tmp/ha/ha_node_status", the pid files, "ha.conf" and its cache) belong to
// the test. The steps run in one process; each query prints one line.
//
//   ha_probe STEP...
//     live:PATH            starts a process that lives until the probe ends; its id goes to PATH
//     dead:PATH            starts a process and waits for its end; its id goes to PATH
//     hostname:NAME        sets the appliance's host name
//     rotmp                mounts a read-only file system over "/tmp"
//     pair | passive | alive                  "pair N", "passive N", "alive N"
//     node:N                                  "node:N S"
//     flags:NAME                              "flags:NAME 0xF"
//     host | host:null                        "host R code=0xC text=TEXT"
//     conf:KEY:INDEX:SIZE | conf:KEY:INDEX:null
//                                             "conf R text=TEXT"
//     serial:KIND:SIZE | serial:KIND:null     "serial R code=0xC buffer=BYTES"
//   TEXT and BYTES show a line break as "\n" and a zero byte as "\0"; BYTES shows every byte
//   of the buffer, "." for bytes left untouched. The error state is cleared before each query.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "ha/ha.h"

namespace {

constexpr char kUntouched = '\x7f';
constexpr int kNullBufferSize = 8;

std::vector<pid_t> g_live;

std::string Show(const char *bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        text += c == '\0' ? "\\0" : c == '\n' ? "\\n" : c == kUntouched ? "." : std::string(1, c);
    }
    return text;
}

bool WritePid(const std::string &path, pid_t pid) {
    FILE *out = fopen(path.c_str(), "we");
    if (out == nullptr) {
        return false;
    }
    fprintf(out, "%d\n", static_cast<int>(pid));
    return fclose(out) == 0;
}

pid_t StartProcess() {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            pause();
        }
    }
    return pid;
}

void ClearErrorState() {
    TLIBCErrSet(ERR_NONE, "", 0);
}

int Step(const std::string &step) {
    std::vector<std::string> part;
    for (std::size_t begin = 0;;) {
        std::size_t colon = step.find(':', begin);
        part.push_back(step.substr(begin, colon - begin));
        if (colon == std::string::npos) {
            break;
        }
        begin = colon + 1;
    }
    const std::string &verb = part[0];
    // Everything after the verb, colons included (paths, host names, node names).
    const std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";

    if (verb == "live" || verb == "dead") {
        pid_t pid = StartProcess();
        if (pid < 0) {
            perror("fork");
            return 2;
        }
        if (verb == "live") {
            g_live.push_back(pid);
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!WritePid(rest, pid)) {
            perror(rest.c_str());
            return 2;
        }
    } else if (verb == "hostname") {
        if (sethostname(rest.data(), rest.size()) != 0) {
            perror("sethostname");
            return 2;
        }
    } else if (verb == "rotmp") {
        if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
            perror("mount /tmp");
            return 2;
        }
    } else if (verb == "pair") {
        printf("pair %d\n", HAPairState());
    } else if (verb == "passive") {
        printf("passive %d\n", HAHasPassiveServer());
    } else if (verb == "alive") {
        printf("alive %d\n", HAClusterProcessesAlive());
    } else if (verb == "node" && part.size() == 2) {
        printf("%s %d\n", step.c_str(), HANodeState(std::atoi(part[1].c_str())));
    } else if (verb == "flags") {
        printf("%s 0x%x\n", step.c_str(), HANodeStatusFlags(rest.c_str()));
    } else if (verb == "host") {
        char out[HA_HOSTNAME_SIZE] = {};
        ClearErrorState();
        int result = HALocalHostName(rest == "null" ? nullptr : out);
        printf("host %d code=0x%04X text=%s\n", result, TLIBCErrGet(),
               Show(out, strlen(out)).c_str());
    } else if (verb == "conf" && part.size() == 4) {
        const bool null = part[3] == "null";
        int size = null ? kNullBufferSize : std::atoi(part[3].c_str());
        std::vector<char> out(static_cast<std::size_t>(size > 0 ? size : 0) + 1, '\0');
        int result = HAConfGet(std::atoi(part[1].c_str()), std::atoi(part[2].c_str()),
                               null ? nullptr : out.data(), size);
        printf("conf %d text=%s\n", result, Show(out.data(), strlen(out.data())).c_str());
    } else if (verb == "serial" && part.size() == 3) {
        const bool null = part[2] == "null";
        int size = null ? kNullBufferSize : std::atoi(part[2].c_str());
        // One spare byte past the buffer shows a write beyond it.
        std::vector<char> out(static_cast<std::size_t>(size > 0 ? size : 0) + 1, kUntouched);
        ClearErrorState();
        int result =
            HAGetSerialNumber(std::atoi(part[1].c_str()), null ? nullptr : out.data(), size);
        bool overrun = out.back() != kUntouched;
        printf("serial %d code=0x%04X buffer=%s%s\n", result, TLIBCErrGet(),
               Show(out.data(), out.size() - 1).c_str(), overrun ? " OVERRUN" : "");
    } else {
        fprintf(stderr, "ha_probe: bad step %s\n", step.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = argc < 2 ? 2 : 0;
    for (int i = 1; i < argc && status == 0; ++i) {
        status = Step(argv[i]);
    }
    for (pid_t pid : g_live) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (argc < 2) {
        fprintf(stderr, "usage: ha_probe STEP...\n");
    }
    return status;
}
