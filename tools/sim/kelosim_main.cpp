// kelosim: runs one command in a simulated appliance and shows what came out of it.
//
//   kelosim [options] -- COMMAND [ARG...]
//     --text PATH=CONTENT     lay a file with this content
//     --file PATH=HOSTFILE    lay a copy of a host file (--exec-file: mode 0755)
//     --kernel NAME=VALUE     kernel file /proc/sys/kernel/NAME
//     --no-initrd             network install: no /initrd
//     --volume-size MIB       size of "/volume1" (default 64)
//     --system-size MIB       size of the system partition "/dev/sda1" (default 48)
//     --show PATH             print an appliance file after the run (repeatable)
//     --keep                  keep the work directory and print its path
//     --quiet                 print only the command's own output
// Exits with the command's status: its exit code, 128 + the signal that ended it, or 124
// when it ran out of time; 1 when the appliance could not run it.
// A PATH under "/volume1" or "/dev/keloboot1" ... lands inside that file system.
#include <sys/wait.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "appliance.h"

namespace {

const char *SeverityName(int severity) {
    static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                  "warning", "notice", "info", "debug"};
    return severity >= 0 && severity < 8 ? names[severity] : "?";
}

bool Under(const std::string &path, const std::string &dir) {
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Puts the file into the file system that holds its path, else into the root.
void Place(kelosim::ApplianceSpec &layout, kelosim::FileSpec file) {
    for (auto &vol : layout.volumes) {
        if (Under(file.path, vol.mountPoint)) {
            file.path = file.path.substr(vol.mountPoint.size());
            vol.files.push_back(file);
            return;
        }
    }
    for (auto &part : layout.bootPartitions) {
        if (Under(file.path, "/dev/" + part.name)) {
            file.path = file.path.substr(part.name.size() + 5);
            part.files.push_back(file);
            return;
        }
    }
    layout.files.push_back(file);
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: kelosim [--text PATH=CONTENT] [--file|--exec-file PATH=HOSTFILE] "
            "[--kernel NAME=VALUE] [--no-initrd] [--volume-size MIB] [--system-size MIB] "
            "[--show PATH] [--keep] [--quiet] "
            "-- COMMAND [ARG...]\n");
    exit(2);
}

std::uint64_t SizeMiB(const char *arg) {
    char *end = nullptr;
    unsigned long long mib = strtoull(arg, &end, 10);
    if (end == arg || *end != '\0' || mib == 0) {
        Usage();
    }
    return mib;
}

std::pair<std::string, std::string> Split(const char *arg) {
    const char *eq = strchr(arg, '=');
    if (eq == nullptr) {
        Usage();
    }
    return {std::string(arg, eq), std::string(eq + 1)};
}

// As a shell reports a command's status, so scripts around kelosim see the command's own.
int ShellStatus(const kelosim::RunResult &result) {
    constexpr int kTimedOut = 124, kSignalBase = 128;
    if (result.timedOut) {
        return kTimedOut;
    }
    if (WIFSIGNALED(result.waitStatus)) {
        return kSignalBase + WTERMSIG(result.waitStatus);
    }
    return result.Exited() ? result.ExitCode() : 1;
}

}  // namespace

int main(int argc, char **argv) {
    kelosim::ApplianceSpec layout = kelosim::ApplianceSpec::Standard();
    std::vector<std::string> shows, command;
    bool keep = false, quiet = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc && opt != "--no-initrd" && opt != "--keep" && opt != "--quiet") {
            Usage();
        }
        if (opt == "--text") {
            auto [path, content] = Split(argv[++i]);
            Place(layout, {.path = path, .content = content});
        } else if (opt == "--file" || opt == "--exec-file") {
            auto [path, host] = Split(argv[++i]);
            Place(layout, {.path = path,
                           .hostSource = host,
                           .mode = static_cast<mode_t>(opt == "--file" ? 0644 : 0755)});
        } else if (opt == "--kernel") {
            auto [name, value] = Split(argv[++i]);
            layout.kernel[name] = value;
        } else if (opt == "--no-initrd") {
            layout.initrd = false;
        } else if (opt == "--volume-size") {
            layout.volumes[0].sizeMiB = SizeMiB(argv[++i]);
        } else if (opt == "--system-size") {
            layout.systemDisk->partitions[0].sizeMiB = SizeMiB(argv[++i]);
        } else if (opt == "--show") {
            shows.push_back(argv[++i]);
        } else if (opt == "--keep") {
            keep = true;
        } else if (opt == "--quiet") {
            quiet = true;
        } else {
            Usage();
        }
    }
    for (; i < argc; ++i) {
        command.push_back(argv[i]);
    }
    if (command.empty()) {
        Usage();
    }
    if (keep) {
        setenv("KELOSIM_KEEP", "1", 1);
    }
    try {
        kelosim::Appliance appliance(layout);
        kelosim::RunResult result = appliance.Run(command, {.timeout = std::chrono::hours(1)});
        if (quiet) {
            std::cout << result.out << result.err;
            return ShellStatus(result);
        }
        std::cout << "---- standard output\n" << result.out;
        if (!result.err.empty()) {
            std::cout << "---- standard error\n" << result.err;
        }
        std::cout << "---- syslog\n";
        for (const auto &line : result.syslog) {
            std::cout << "[" << SeverityName(line.severity) << "] " << line.ident << ": "
                      << line.message << "\n";
        }
        for (const auto &path : shows) {
            auto content = appliance.ReadFile(path);
            std::cout << "---- " << path << (content ? "\n" + *content : " (absent)");
            if (content && !content->empty() && content->back() != '\n') {
                std::cout << "\n";
            }
        }
        if (result.timedOut) {
            std::cout << "---- timed out\n";
        } else if (WIFSIGNALED(result.waitStatus)) {
            std::cout << "---- killed by signal " << WTERMSIG(result.waitStatus) << "\n";
        } else {
            std::cout << "---- exit status " << result.ExitCode() << "\n";
        }
        if (keep) {
            std::cout << "---- work directory " << appliance.WorkDir() << "\n";
        }
        return ShellStatus(result);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
