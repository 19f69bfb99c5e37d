/*
 * Turns a guest's trace of bios into one list of writes per disk, each tagged with its sync
 * window, and matches a log's entries against such a list. ReadIssueTrace passes once over the
 * lines and keeps its state in a Traced; a device line must come before the bios that name the
 * device. IssueWindows then returns one window per log entry, in log order.
 */
#include "issue_trace.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace blocklog {

namespace {

constexpr char kQueued[] = "block_bio_queue: ";
constexpr char kMarked[] = "tracing_mark_write: sync-";
constexpr std::uint64_t kTraceSector = 512;

struct Traced {
    std::map<std::string, std::string> names;  // "253,0" -> "keloboot1"
    std::map<std::string, std::vector<Issued>> disks;
    // The number of the last mark read; each write added to disks takes it as its window.
    std::size_t window = 0;
};

void ReadHeader(const std::string &path, const std::string &line, Traced &traced) {
    std::istringstream words(line);
    std::string word, name, number;
    words >> word >> name;
    if (word == "device" && words >> number) {
        const std::size_t colon = number.find(':');
        // The device line has the number as 253:0 and the events have it as 253,0, so the key is
        // built in the events' form.
        traced.names[number.substr(0, colon) + "," + number.substr(colon + 1)] = name;
        // Creates the disk's list at once, so a disk that gets no writes is still in the result,
        // with an empty list.
        traced.disks[name];
    } else if (word == "lost" && name != "0") {
        throw std::runtime_error(path + ": the trace lost " + name + " events");
    }
}

void ReadQueued(const std::string &path, const std::string &rest, Traced &traced) {
    // "253,0 WS 120 + 1 [updater]"
    std::istringstream words(rest);
    std::string device, rwbs, plus;
    std::uint64_t sector = 0, sectors = 0;
    if (!(words >> device >> rwbs >> sector >> plus >> sectors) || plus != "+") {
        throw std::runtime_error(path + ": cannot read \"" + rest + "\"");
    }
    const auto name = traced.names.find(device);
    if (name == traced.names.end()) {
        throw std::runtime_error(path + ": a bio for the undeclared device " + device);
    }
    // A W or D anywhere in the word counts, so "WS" passes and "R" does not. The test for sectors
    // below drops bios without data, such as a bare flush.
    const bool writes = rwbs.find('W') != std::string::npos || rwbs.find('D') != std::string::npos;
    if (writes && sectors > 0) {
        traced.disks[name->second].push_back({sector, sectors, traced.window});
    }
}

}  // namespace

std::map<std::string, std::vector<Issued>> ReadIssueTrace(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path + ": cannot read the trace");
    }
    Traced traced;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.rfind("device ", 0) == 0 || line.rfind("lost ", 0) == 0) {
            ReadHeader(path, line, traced);
        } else if (std::size_t at = line.find(kQueued); at != std::string::npos) {
            // sizeof counts the closing null of the tag, hence the minus one to land right behind
            // its last character.
            ReadQueued(path, line.substr(at + sizeof kQueued - 1), traced);
        } else if (std::size_t mark = line.find(kMarked); mark != std::string::npos) {
            const std::size_t n = std::stoul(line.substr(mark + sizeof kMarked - 1));
            // Marks must rise by one without gaps or repeats: after sync-3 only sync-4 is
            // accepted, since a missed mark would put later writes in the wrong window.
            if (n != traced.window + 1) {
                throw std::runtime_error(path + ": mark sync-" + std::to_string(n) +
                                         " where sync-" + std::to_string(traced.window + 1) +
                                         " was due");
            }
            traced.window = n;
        }
    }
    return traced.disks;
}

std::vector<std::size_t> IssueWindows(const Log &log, const std::vector<Issued> &issued) {
    // Brings log sectors to the trace's 512-byte unit: with 4096-byte sectors scale is 8, and a
    // logged 15+1 is looked up as 120+8.
    const std::uint64_t scale = log.sectorSize / kTraceSector;
    std::vector<std::uint64_t> left;  // sectors of each given write not yet matched
    for (const Issued &given : issued) {
        left.push_back(given.sectors);
    }
    std::vector<std::size_t> windows;
    for (const Entry &entry : log.entries) {
        if (!entry.Changes()) {
            // Entries that change nothing still get a slot, so that windows[i] belongs to
            // log.entries[i].
            windows.push_back(kNotAWrite);
            continue;
        }
        const std::uint64_t first = entry.sector * scale, count = entry.sectors * scale;
        std::size_t found = issued.size();
        for (std::size_t i = 0; i < issued.size() && found == issued.size(); ++i) {
            // A given write of 16 sectors can take two logged pieces of 8. Its left is then 0, so
            // a later rewrite of the same sectors goes to the next given write that covers them.
            if (left[i] >= count && issued[i].sector <= first &&
                first + count <= issued[i].sector + issued[i].sectors) {
                found = i;
            }
        }
        if (found == issued.size()) {
            throw std::runtime_error(log.path + ": no write given to the disk covers entry " +
                                     Describe(entry));
        }
        left[found] -= count;
        windows.push_back(issued[found].window);
    }
    return windows;
}

}  // namespace blocklog
