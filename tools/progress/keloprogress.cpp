// keloprogress: follows an update's progress while it runs, or replays a recorded one.
//
//   keloprogress [--json] [--progress PATH] [--message PATH] [--volume PATH]
//   keloprogress [--json] --replay FILE
//
// Following: watches "/tmp/update.progress" and "/tmp/update.message" (inotify, not polling)
// and the size of the extraction's output on the volume ("/volume1"), until the run ends;
// its exit status is then the run's. Replaying: FILE holds one change a line, "MS progress
// BYTES", "MS message TEXT" or "MS extracted BYTES", MS the time since the start.
// On a terminal: one line redrawn in place, as wide as the terminal, a clear final line,
// colored unless NO_COLOR is set. Otherwise one plain line per change; --json: one JSON object
// per change.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/core.h"
#include "progress_view.h"

namespace {

int Usage(FILE *to, int status) {
    fprintf(to,
            "usage: keloprogress [--json] [--progress PATH] [--message PATH] [--volume PATH]\n"
            "       keloprogress [--json] --replay FILE\n"
            "  follows the update's progress and message files until the run ends (its exit\n"
            "  status is then the run's), or replays a recorded sequence of changes\n");
    return status;
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string MessageOf(const std::string &path) {
    char value[1024] = {};
    return TLIBCFileGetKeyValue(path.c_str(), "extramsg", value, sizeof value, 0) > 0 ? value : "";
}

void Show(const std::string &text) {
    if (!text.empty()) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
    }
}

int Replay(progress::View &view, const std::string &file) {
    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "keloprogress: %s: cannot be read\n", file.c_str());
        return 2;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        long ms = 0;
        std::string kind, rest;
        if (!(words >> ms >> kind)) {
            continue;
        }
        std::getline(words >> std::ws, rest);
        if (kind == "progress") {
            Show(view.Progress(ms, rest));
        } else if (kind == "message") {
            Show(view.Message(ms, rest));
        } else if (kind == "extracted") {
            Show(view.Extracted(ms, std::atoll(rest.c_str())));
        }
    }
    return view.Now().status.value_or(0);
}

int Follow(progress::View &view, const std::string &progressPath, const std::string &messagePath,
           const std::string &volume) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (const std::string &path : {progressPath, messagePath}) {
        std::string dir = path.substr(0, path.rfind('/'));
        if (watch < 0 ||
            inotify_add_watch(watch, dir.empty() ? "/" : dir.c_str(),
                              IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
            fprintf(stderr, "keloprogress: cannot watch %s: %s\n", dir.c_str(), strerror(errno));
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string part = volume + "/KeloUpgrade.tar.part";
    while (!view.Now().done) {
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        Show(view.Progress(ms, Slurp(progressPath)));
        Show(view.Message(ms, MessageOf(messagePath)));
        struct stat st {};
        if (view.Now().phase == "staging" && stat(part.c_str(), &st) == 0) {
            Show(view.Extracted(ms, st.st_size));
        }
        Show(view.Tick(ms));
        if (view.Now().done) {
            break;
        }
        // A change of the files wakes it at once; the clock and the extraction's size are
        // looked at twice a second meanwhile.
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 500) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return view.Now().status.value_or(0);
}

}  // namespace

int main(int argc, char **argv) {
    progress::Options options;
    std::string replay, progressPath = "/tmp/update.progress", messagePath = "/tmp/update.message",
                        volume = "/volume1";
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool more = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            return Usage(stdout, 0);
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--replay" && more) {
            replay = argv[++i];
        } else if (arg == "--progress" && more) {
            progressPath = argv[++i];
        } else if (arg == "--message" && more) {
            messagePath = argv[++i];
        } else if (arg == "--volume" && more) {
            volume = argv[++i];
        } else {
            return Usage(stderr, 2);
        }
    }
    if (json) {
        options.style = progress::Style::Json;
    } else if (isatty(STDOUT_FILENO)) {
        options.style = progress::Style::Terminal;
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            options.width = size.ws_col;
        }
        const char *noColor = getenv("NO_COLOR");
        options.color = noColor == nullptr || noColor[0] == '\0';
    }
    progress::View view(options);
    return replay.empty() ? Follow(view, progressPath, messagePath, volume) : Replay(view, replay);
}
