// Fuzz target of the pair's node-status file and what the queries make of it: arbitrary file
// content, the two configured host names and two node states.
//
// Beyond not crashing, it checks:
// - the flags of a node against a model of the file written from scratch here: lines as
//   getline hands them over, the node name before a line's first ":", every state word found
//   anywhere behind it, and the node's last line counting;
// - the node's state from its flags against the meanings ha.h gives the HA_NODE_STATE_*;
// - the pair's state against properties of HA_PAIR_*: symmetric, both online and only then
//   HA_PAIR_BOTH_ONLINE, a failed node fails the pair unless the cluster does not run, a
//   single node only beside a missing one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ha/ha_internal.h"

namespace {

constexpr int kAllFlags = HA_NODE_FLAG_UNCLEAN | HA_NODE_FLAG_ONLINE | HA_NODE_FLAG_OFFLINE |
                          HA_NODE_FLAG_STANDBY | HA_NODE_FLAG_ONFAIL | HA_NODE_FLAG_PENDING;

struct Word {
    const char *text;
    int flag;
};
constexpr Word kWords[] = {{"UNCLEAN", HA_NODE_FLAG_UNCLEAN}, {"ONLINE", HA_NODE_FLAG_ONLINE},
                           {"OFFLINE", HA_NODE_FLAG_OFFLINE}, {"STANDBY", HA_NODE_FLAG_STANDBY},
                           {"ONFAIL", HA_NODE_FLAG_ONFAIL},   {"PENDING", HA_NODE_FLAG_PENDING}};

// The node's last line decides, so the lines are searched from the end.
int ModelFlags(const std::vector<std::string> &lines, const std::string &name) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::size_t colon = line->find(':');
        if (colon == std::string::npos || line->substr(0, colon) != name) {
            continue;
        }
        int flags = 0;
        for (const Word &word : kWords) {
            if (line->find(word.text, colon + 1) != std::string::npos) {
                flags |= word.flag;
            }
        }
        return flags;
    }
    return 0;
}

// ha.h: ONFAIL is a failed node; offline alone or with UNCLEAN only is offline, with other
// words "offline other"; online and nothing else is online, with other words "online other".
int ModelState(int flags) {
    const int others = flags & ~(HA_NODE_FLAG_ONLINE | HA_NODE_FLAG_OFFLINE);
    if ((flags & HA_NODE_FLAG_ONFAIL) != 0) {
        return HA_NODE_STATE_FAILED;
    }
    if ((flags & HA_NODE_FLAG_OFFLINE) != 0) {
        bool onlyUnclean = (flags & ~(HA_NODE_FLAG_OFFLINE | HA_NODE_FLAG_UNCLEAN)) == 0;
        return onlyUnclean ? HA_NODE_STATE_OFFLINE : HA_NODE_STATE_OFFLINE_OTHER;
    }
    if ((flags & HA_NODE_FLAG_ONLINE) != 0) {
        return others == 0 ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_ONLINE_OTHER;
    }
    return HA_NODE_STATE_UNKNOWN;
}

void CheckPair(int a, int b) {
    const int pair = kelo::ha::PairStateFromNodes(a, b);
    FUZZ_CHECK(pair == kelo::ha::PairStateFromNodes(b, a));
    FUZZ_CHECK(pair >= HA_PAIR_BOTH_ONLINE && pair <= HA_PAIR_SINGLE_NODE);
    const bool notRunning = a == HA_NODE_STATE_NOT_RUNNING || b == HA_NODE_STATE_NOT_RUNNING;
    FUZZ_CHECK((pair == HA_PAIR_NOT_RUNNING) == notRunning);
    FUZZ_CHECK((pair == HA_PAIR_BOTH_ONLINE) ==
               (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_ONLINE));
    const bool failed = a == HA_NODE_STATE_FAILED || b == HA_NODE_STATE_FAILED;
    FUZZ_CHECK((pair == HA_PAIR_NODE_FAILED) == (failed && !notRunning));
    const bool single = (a == HA_NODE_STATE_NO_NODE && b == HA_NODE_STATE_ONLINE) ||
                        (b == HA_NODE_STATE_NO_NODE && a == HA_NODE_STATE_ONLINE);
    FUZZ_CHECK((pair == HA_PAIR_SINGLE_NODE) == single);
}

// A configured host: a name the file lists (the name of its line number pick, when that line
// has one) or the given one; as a C string either way.
std::string HostName(const std::vector<std::string> &lines, bool listed, std::size_t pick,
                     const std::string &given) {
    if (listed && !lines.empty()) {
        const std::string &line = lines[pick % lines.size()];
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            return fuzz::CString(line.substr(0, colon));
        }
    }
    return fuzz::CString(given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    const uint8_t pick0 = input.ConsumeIntegral<uint8_t>();
    const uint8_t pick1 = input.ConsumeIntegral<uint8_t>();
    const int stateA =
        input.ConsumeIntegralInRange<int>(HA_NODE_STATE_UNKNOWN, HA_NODE_STATE_FAILED);
    const int stateB =
        input.ConsumeIntegralInRange<int>(HA_NODE_STATE_UNKNOWN, HA_NODE_STATE_FAILED);
    const std::string given0 = input.ConsumeRandomLengthString(32);
    const std::string given1 = input.ConsumeRandomLengthString(32);
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::vector<std::string> lines = fuzz::Lines(content);

    const std::string hosts[2] = {HostName(lines, (mode & 1) != 0, pick0, given0),
                                  HostName(lines, (mode & 2) != 0, pick1, given1)};
    int states[2];
    for (int i = 0; i < 2; ++i) {
        fuzz::TextStream file(content);
        const int flags = kelo::ha::NodeStatusFlagsFrom(file.get(), hosts[i].c_str());
        FUZZ_CHECK(flags == ModelFlags(lines, hosts[i]));
        FUZZ_CHECK((flags & ~kAllFlags) == 0);
        const int state = kelo::ha::NodeStateFromFlags(flags);
        FUZZ_CHECK(state == ModelState(flags));
        // HANodeState: a host without a name is no node.
        states[i] = hosts[i].empty() ? HA_NODE_STATE_NO_NODE : state;
    }
    CheckPair(states[0], states[1]);
    CheckPair(stateA, stateB);
    return 0;
}
