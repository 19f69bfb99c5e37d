// The paths the recorded calls name, as the recording writes them.
#ifndef TOOLS_CALLREC_PATHS_H
#define TOOLS_CALLREC_PATHS_H

#include <cstddef>

namespace callrec {

// The path that fd names, or "" when it cannot be told.
void DescriptorPath(int fd, char *target, std::size_t size);
// path made absolute against dirfd (or the working directory), without resolving links.
void Absolute(int dirfd, const char *path, char *out, std::size_t size);
// Files whose changes are traced and kill points: on the boot partition or a volume.
bool Watched(const char *path);

}  // namespace callrec

#endif
