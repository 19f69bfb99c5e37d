// crashstates: the states a power cut could leave after each call of a recorded run.
//
//   crashstates [--vfat DISK]... [--initial DIR=PREFIX]... [--limit N] [--write OUT] TRACE
//
// TRACE is the call recorder's file (its data in TRACE.data); --initial lays the files under
// DIR as the disk's content under PREFIX before the run (e.g. a copy of the boot partition as
// "/dev/keloboot2"); --vfat names a disk that is vfat (its renames not atomic, a renamed
// file's entry kept by that file's sync). Prints one line per traced call: its index, its kill
// point, the number of distinct states and the call, then the total. --write OUT lays every state
// as a directory OUT/CALL-STATE for a look (unknown content as a file that says so).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "crash_states.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Usage() {
    std::cerr << "usage: crashstates [--vfat DISK]... [--initial DIR=PREFIX]... [--limit N] "
                 "[--write OUT] TRACE\n";
    return 2;
}

void AddInitial(crashstates::Tree &tree, const std::string &dir, const std::string &prefix) {
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = prefix + "/" + fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) {
            tree[name + "/"] = "";
        } else if (entry.is_regular_file()) {
            tree[name] = Slurp(entry.path().string());
        }
    }
}

void Lay(const crashstates::Tree &tree, const fs::path &out) {
    fs::create_directories(out);
    for (const auto &[path, content] : tree) {
        fs::path target = out / path.substr(1);
        if (path.back() == '/') {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary)
            << (crashstates::Unknown(content) ? "(content not in the trace)\n" : content);
    }
}

}  // namespace

int main(int argc, char **argv) {
    crashstates::Options options;
    crashstates::Tree initial;
    std::string trace, write;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            bool more = i + 1 < argc;
            if (arg == "--vfat" && more) {
                options.vfatRoots.insert(argv[++i]);
            } else if (arg == "--initial" && more) {
                std::string initialArg = argv[++i];
                std::size_t eq = initialArg.find('=');
                if (eq == std::string::npos) {
                    return Usage();
                }
                AddInitial(initial, initialArg.substr(0, eq), initialArg.substr(eq + 1));
            } else if (arg == "--limit" && more) {
                options.limit = std::stoul(argv[++i]);
            } else if (arg == "--write" && more) {
                write = argv[++i];
            } else if (!arg.empty() && arg[0] != '-' && trace.empty()) {
                trace = arg;
            } else {
                return Usage();
            }
        }
        if (trace.empty()) {
            return Usage();
        }
        std::vector<crashstates::Op> ops =
            crashstates::ReadTrace(Slurp(trace), Slurp(trace + ".data"));
        std::size_t total = 0;
        crashstates::Build(
            initial, ops, options,
            [&](const crashstates::Op &op, const crashstates::Moment &moment) {
                total += moment.states.size();
                std::cout << moment.after << "\t" << (op.killPoint.empty() ? "-" : op.killPoint)
                          << "\t" << moment.states.size() << "\t" << op.line << "\n";
                for (std::size_t s = 0; !write.empty() && s < moment.states.size(); ++s) {
                    Lay(moment.states[s],
                        fs::path(write) / (std::to_string(moment.after) + "-" + std::to_string(s)));
                }
            });
        std::cout << ops.size() << " calls, " << total << " crash states\n";
    } catch (const std::exception &e) {
        std::cerr << "crashstates: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
