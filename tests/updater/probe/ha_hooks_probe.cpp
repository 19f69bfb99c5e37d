// ha_hooks_probe: runs one high-availability pre-hook, or a step of one, inside a simulated
// appliance and prints its result.
//   ha_hooks_probe hook patch-check|upgrade|disk-info|kpti    prints the hook's result
//   ha_hooks_probe set-remote-kpti true|false   prints "RESULT pauses=US,US,..." with the pauses
//   the
//                                         wait for the partner's answer asked for
//   ha_hooks_probe read-all FILE                prints "LENGTH", a line break and the data read
//   ha_hooks_probe read-all write-only FILE     reads from a stream that cannot be read
//   ha_hooks_probe read-all null-stream|null-out|set-out     refused parameters
// Pauses are recorded, never slept. With HA_HOOKS_PROBE_ANSWER_AFTER=N and
// HA_HOOKS_PROBE_ANSWER=FILE, the N-th pause copies FILE to the answer path of this process, as a
// partner that answers just then would: the wait's bounds show without waiting. With
// HA_HOOKS_PROBE_STALE=FILE, FILE is there before set-remote-kpti starts, as an answer an earlier
// run left.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/hooks/ha_hooks.h"
#include "updater/hooks/hook_table.h"

namespace {

std::string g_pauses;
int g_pauseCount = 0;

// Lays the partner's answer for this process, whole in one step.
void Answer(const char *from) {
    std::ifstream in(from, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string path = "/tmp/ha/ha.webapi.return." + std::to_string(getpid());
    std::string part = path + ".part";
    std::ofstream(part, std::ios::binary) << content.str();
    std::rename(part.c_str(), path.c_str());
}

void AnswerNow() {
    const char *after = std::getenv("HA_HOOKS_PROBE_ANSWER_AFTER");
    const char *from = std::getenv("HA_HOOKS_PROBE_ANSWER");
    if (after != nullptr && from != nullptr && std::atoi(after) == g_pauseCount) {
        Answer(from);
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: ha_hooks_probe hook NAME | set-remote-kpti true|false | read-all ...\n");
    return 2;
}

int Hook(const char *name) {
    struct Named {
        const char *name;
        int (*hook)();
    };
    const Named hooks[] = {{"patch-check", PreHookHAPatchCheckHandler},
                           {"upgrade", PreHookHAUpgradeHandler},
                           {"disk-info", PreHookHARemoteDiskInfo},
                           {"kpti", PreHookKPTISync}};
    for (const auto &hook : hooks) {
        if (std::strcmp(name, hook.name) == 0) {
            std::printf("%d\n", hook.hook());
            return 0;
        }
    }
    return Usage();
}

int ReadAll(int argc, char **argv) {
    char *data = nullptr;
    std::size_t length = 0;
    if (argc == 3 && std::strcmp(argv[2], "null-stream") == 0) {
        length = ReadAllFromStream(nullptr, &data);
    } else if (argc == 3 && std::strcmp(argv[2], "null-out") == 0) {
        length = ReadAllFromStream(stdin, nullptr);
    } else if (argc == 3 && std::strcmp(argv[2], "set-out") == 0) {
        char held[] = "held";
        data = held;
        length = ReadAllFromStream(stdin, &data);
        std::printf("%zu %s\n", length, data == held ? "kept" : "replaced");
        return 0;
    } else if (argc == 3 || (argc == 4 && std::strcmp(argv[2], "write-only") == 0)) {
        FILE *stream = std::fopen(argv[argc - 1], argc == 3 ? "r" : "a");
        if (stream == nullptr) {
            std::perror("ha_hooks_probe: open");
            return 2;
        }
        length = ReadAllFromStream(stream, &data);
        std::fclose(stream);
    } else {
        return Usage();
    }
    std::printf("%zu\n", length);
    if (data != nullptr) {
        std::fwrite(data, 1, length - 1, stdout);
        std::free(data);
    }
    return 0;
}

}  // namespace

extern "C" int __wrap_usleep(useconds_t microseconds) {
    g_pauses += (g_pauses.empty() ? "" : ",") + std::to_string(microseconds);
    ++g_pauseCount;
    AnswerNow();
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "hook") == 0) {
        return Hook(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "set-remote-kpti") == 0) {
        if (const char *stale = std::getenv("HA_HOOKS_PROBE_STALE"); stale != nullptr) {
            Answer(stale);
        }
        int result = SetRemoteKPTI(std::strcmp(argv[2], "true") == 0);
        std::printf("%d pauses=%s\n", result, g_pauses.c_str());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "read-all") == 0) {
        return ReadAll(argc, argv);
    }
    return Usage();
}
