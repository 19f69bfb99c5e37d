// Runs the real updater binary (and its probe) in a simulated appliance.
#ifndef TESTS_UPDATER_APPLIANCE_H
#define TESTS_UPDATER_APPLIANCE_H

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "appliance.h"

namespace updater_test {

inline kelosim::RunResult RunUpdater(kelosim::Appliance &appliance,
                                     const std::vector<std::string> &args,
                                     const kelosim::RunOptions &options = {}) {
    std::vector<std::string> argv = {UPDATER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv, options);
}

inline kelosim::RunResult RunProbe(kelosim::Appliance &appliance,
                                   const std::vector<std::string> &args) {
    std::vector<std::string> argv = {UPDATER_PROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv);
}

// An update log line: "YYYY/MM/DD hh:mm:ss", a tab, the text.
inline std::string LogLinePattern(const std::string &text) {
    return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)" +
           std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n";
}

// A syslog message of the updater: "<source file>:<line> <text>".
inline bool HasSourcePrefix(const std::string &message, const std::string &file,
                            const std::string &text) {
    return std::regex_match(
        message,
        std::regex(std::regex_replace(file, std::regex(R"(\.)"), R"(\.)") + R"(:\d+ )" +
                   std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")));
}

// The scratch directories the program's runs left in "/run" (each run's own, which it removes
// as it exits).
inline std::vector<std::string> ScratchDirsLeft(const kelosim::Appliance &appliance) {
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(appliance.HostPath("/run"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("updater-scratch.", 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

// The scratch directory as a log line names it: "/run/updater-scratch." and six characters.
inline constexpr char kScratchDirPattern[] = R"(/run/updater-scratch\.[A-Za-z0-9]{6})";

}  // namespace updater_test

#endif
