// A simulated appliance laid out as one node of a high-availability pair, and the probe that
// runs the queries in it.
#ifndef TESTS_HA_APPLIANCE_H
#define TESTS_HA_APPLIANCE_H

#include <cctype>
#include <string>
#include <vector>

#include "appliance.h"

namespace ha_test {

inline constexpr char kConf[] = "/usr/kelo/etc/packages/DualNode/ha.conf";
inline constexpr char kConfCache[] = "/tmp/.ha.conf";
inline constexpr char kNodeStatus[] = "/tmp/ha/ha_node_status";
inline constexpr char kCorosyncPid[] = "/var/run/corosync.pid";
inline constexpr char kPacemakerPid[] = "/var/run/pacemaker.pid";
inline constexpr char kRunningMarker[] = "/tmp/.ha.running";

// An appliance where high availability runs (the service's marker) with the given
// persistent configuration; the lock directory exists as on every appliance.
inline kelosim::ApplianceSpec Node(const std::string &conf, bool running = true) {
    kelosim::ApplianceSpec layout;
    layout.files.push_back({.path = "/run/kelosdk/lock", .directory = true, .mode = 0755});
    layout.files.push_back({.path = kConf, .content = conf});
    if (running) {
        layout.files.push_back({.path = kRunningMarker, .content = ""});
    }
    return layout;
}

inline kelosim::RunResult Probe(kelosim::Appliance &appliance,
                                const std::vector<std::string> &steps) {
    std::vector<std::string> argv = {HA_PROBE_BIN};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return appliance.Run(argv);
}

inline std::string Lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    return text;
}

// A library log line: "[HA-<level>] <file>:<line>: <text>". With textPrefix, the text only
// has to begin the rest of the line.
inline bool IsLogLine(const std::string &message, const std::string &level, const std::string &file,
                      const std::string &text, bool textPrefix = false) {
    const std::string head = "[HA-" + level + "] " + file + ":";
    if (!message.starts_with(head)) {
        return false;
    }
    std::size_t at = head.size();
    std::size_t digits = 0;
    while (at + digits < message.size() &&
           std::isdigit(static_cast<unsigned char>(message[at + digits]))) {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    const std::string rest = message.substr(at + digits);
    return textPrefix ? rest.starts_with(": " + text) : rest == ": " + text;
}

// True when a line of the given priority is that log line.
inline bool HasLog(const kelosim::RunResult &r, int severity, const std::string &level,
                   const std::string &file, const std::string &text, bool textPrefix = false) {
    for (const auto &message : r.Messages(severity)) {
        if (IsLogLine(message, level, file, text, textPrefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace ha_test

#endif
