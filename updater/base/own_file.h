// Files at fixed names in directories where a name may be planted ("/tmp", "/run").
#ifndef UPDATER_OWN_FILE_H
#define UPDATER_OWN_FILE_H

#include <sys/types.h>

#include "core/owners.h"

// Opens path for reading and writing when it is root's own regular file with no other name.
// Anything else at the name (a link, a FIFO, another user's file, a second name of a system
// file, an empty directory) is removed and the file made afresh with mode, so the caller
// finds its file at its path and nothing is ever written through what stood there. Not
// truncated: a reader may be looking at it. An invalid descriptor when neither works.
[[nodiscard]] kelo::UniqueFd UPDTOpenRootsOwnFile(const char *path, mode_t mode);

#endif
