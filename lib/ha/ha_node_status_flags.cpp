#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "core/owners.h"
#include "ha/ha_internal.h"

namespace {

struct StateWord {
    std::string_view word;
    int flag;
};

constexpr StateWord kStateWords[] = {
    {"UNCLEAN", HA_NODE_FLAG_UNCLEAN}, {"ONLINE", HA_NODE_FLAG_ONLINE},
    {"OFFLINE", HA_NODE_FLAG_OFFLINE}, {"STANDBY", HA_NODE_FLAG_STANDBY},
    {"ONFAIL", HA_NODE_FLAG_ONFAIL},   {"PENDING", HA_NODE_FLAG_PENDING},
};

// The buffer of getline, which may move it to a larger block on any call.
struct LineBuffer {
    char *data = nullptr;
    std::size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(data); }
};

// The sum of the flags of the words found anywhere in the text.
int StateFlags(std::string_view words) {
    int flags = 0;
    for (const auto &state : kStateWords) {
        if (words.find(state.word) != std::string_view::npos) {
            flags |= state.flag;
        }
    }
    return flags;
}

// Every node of the status file with its flags; a later line of a node replaces an earlier.
std::map<std::string, int> ReadNodeStatus(FILE *file) {
    std::map<std::string, int> nodes;
    LineBuffer line;
    ssize_t length;
    while ((length = getline(&line.data, &line.capacity, file)) >= 0) {
        std::string_view text(line.data, static_cast<std::size_t>(length));
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        nodes[std::string(text.substr(0, colon))] = StateFlags(text.substr(colon + 1));
    }
    return nodes;
}

}  // namespace

namespace kelo::ha {

int NodeStatusFlagsFrom(FILE *file, const char *name) {
    try {
        std::map<std::string, int> nodes = ReadNodeStatus(file);
        auto found = nodes.find(name);
        return found != nodes.end() ? found->second : 0;
    } catch (const std::bad_alloc &) {
        return 0;  // as an unreadable file: the node is not listed
    }
}

}  // namespace kelo::ha

extern "C" int HANodeStatusFlags(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    kelo::UniqueFile file(fopen(kelo::ha::kNodeStatusPath, "re"));
    if (!file) {
        HA_LOG_ERR("Failed to open %s: %m", kelo::ha::kNodeStatusPath);
        return 0;
    }
    return kelo::ha::NodeStatusFlagsFrom(file.get(), name);
}
