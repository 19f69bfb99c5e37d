// Files at fixed names in directories where a name may be planted ("/tmp", "/run", the
// volume).
#ifndef UPDATER_OWN_FILE_H
#define UPDATER_OWN_FILE_H

#include <sys/types.h>

#include <string>

#include "core/owners.h"

// Opens path for reading and writing when it is root's own regular file with no other name.
// Anything else at the name (a link, a FIFO, another user's file, a second name of a system
// file, an empty directory) is removed and the file made afresh with mode, so the caller
// finds its file at its path and nothing is ever written through what stood there. Not
// truncated: a reader may be looking at it. An invalid descriptor when neither works.
[[nodiscard]] kelo::UniqueFd UPDTOpenRootsOwnFile(const char *path, mode_t mode);
// Opens path for writing, emptied, as root's own regular file with no other name: one that is
// there is truncated in place; anything else at the name (a link, a FIFO, another user's file,
// a directory) is moved aside with a log line (UPDTMoveAsidePlanted) and the file made afresh
// with mode, less the umask as for any new file. Nothing is written through what stood there.
// An invalid descriptor when neither works.
[[nodiscard]] kelo::UniqueFd UPDTRewriteRootsOwnFile(const std::string &path, mode_t mode);

#endif
