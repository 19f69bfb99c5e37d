// The release check: what the updater would refuse or stumble on in a release directory,
// found before the release ships. Built on the updater's own pieces (the key-value reader,
// the sampler of the checksum lists, the prechecks' rule for format texts) and the checksum
// tool's CRC, so it cannot disagree with them.
#ifndef TOOLS_RELEASE_RELEASE_CHECK_H
#define TOOLS_RELEASE_RELEASE_CHECK_H

#include <string>
#include <vector>

namespace release {

// One line per finding, each naming the file (or key) and the reason; none for a release the
// updater takes.
std::vector<std::string> CheckRelease(const std::string &dir);

// The bytes an xz file extracts to ("xz --robot --list"), or -1 when it is no xz file.
long long XzUncompressedSize(const std::string &path);

}  // namespace release

#endif
