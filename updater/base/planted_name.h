// Names root writes in places another user may write too (the volume, the system partition,
// "/tmp"): whatever stands at such a name and is not what root would have left there is moved
// aside under a fresh name, so it can neither steer root's writes nor block the update.
#ifndef UPDATER_BASE_PLANTED_NAME_H
#define UPDATER_BASE_PLANTED_NAME_H

#include <string>

enum class OwnKind { File, Directory };

// Whether path (not followed) is root's own entry of the kind: a regular file with one name,
// or a directory. False also when nothing is there.
[[nodiscard]] bool UPDTIsRootsOwn(const std::string &path, OwnKind kind);
// Moves whatever stands at path and is not root's own entry of the kind to a fresh name
// beside it ("PATH.planted.PID.N", never replacing anything), with a log line naming both.
// True when nothing else is left at path: nothing was there, root's own entry is, or the
// planted one went aside.
[[nodiscard]] bool UPDTMoveAsidePlanted(const std::string &path, OwnKind kind);

#endif
