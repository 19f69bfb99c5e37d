#include <string>
#include <vector>

#include "updater/base/planted_name.h"

namespace {

// The paths of the components of path below base, outermost first; none when path is not
// below base.
std::vector<std::string> StepsBelow(const std::string &base, const std::string &path) {
    std::vector<std::string> steps;
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        return steps;
    }
    for (std::size_t at = base.size() + 1; at < path.size(); ++at) {
        if (path[at] == '/' && path[at - 1] != '/') {
            steps.push_back(path.substr(0, at));
        }
    }
    if (path.back() != '/') {
        steps.push_back(path);
    }
    return steps;
}

}  // namespace

bool UPDTIsRootsOwnBelow(const std::string &base, const std::string &path, OwnKind kind) {
    const std::vector<std::string> steps = StepsBelow(base, path);
    if (steps.empty()) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (!UPDTIsRootsOwn(steps[i], OwnKind::Directory)) {
            return false;
        }
    }
    return UPDTIsRootsOwn(steps.back(), kind);
}

bool UPDTMoveAsidePlantedBelow(const std::string &base, const std::string &dir) {
    for (const std::string &step : StepsBelow(base, dir)) {
        if (!UPDTMoveAsidePlanted(step, OwnKind::Directory)) {
            return false;
        }
        if (!UPDTIsRootsOwn(step, OwnKind::Directory)) {
            return true;  // nothing is left there, nor below it
        }
    }
    return true;
}
