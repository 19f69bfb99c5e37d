// A directory against its own checksum list, as the updater's verifier reads it: one line
// per file with the checksum tool's CRC and size, the name, the sample position and the
// sample's sum; a line starting with '#' (the totals) ends the entries. Built on the
// updater's sampler and the checksum tool's CRC, so it cannot disagree with them.
#ifndef TOOLS_RELEASE_LIST_VERIFY_H
#define TOOLS_RELEASE_LIST_VERIFY_H

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace release {

struct ListCheck {
    bool listPresent = false;
    std::set<std::string> listed;       // the names the entries carry
    std::vector<std::string> findings;  // one line each, "checksum.kelo:N: NAME: reason"
};

// Whether path is a regular file, not reached through a link.
bool IsRegular(const std::string &path);

// fileFor gives the file of dir that a listed name stands for (a release lists its vendor
// file under two names); by default the name itself. inside names dir in findings ("the
// release"). One finding a line: the first check that fails, as the verifier stops there.
ListCheck CheckChecksumList(
    const std::string &dir, const std::string &inside = "the directory",
    const std::function<std::string(const std::string &)> &fileFor = nullptr);

}  // namespace release

#endif
