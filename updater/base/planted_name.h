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

// The components of a path below base, which is trusted (the volume, a mount point): whether
// each is root's own directory and the last root's own entry of the kind. False when path is
// not below base.
[[nodiscard]] bool UPDTIsRootsOwnBelow(const std::string &base, const std::string &path,
                                       OwnKind kind);
// Moves aside whatever stands at a component of dir below base and is not root's own
// directory, outermost first, so that a command making dir or writing below it follows no
// link and lands in no directory of another user's. True when each component is root's own
// directory or absent (also when dir is base itself).
[[nodiscard]] bool UPDTMoveAsidePlantedBelow(const std::string &base, const std::string &dir);

#endif
