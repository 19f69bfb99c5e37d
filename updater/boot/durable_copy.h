// Copies that survive a kill or a power cut at any moment: the data go to a temporary name
// beside the target, reach the disk, and only then take the target's name, so the name holds
// the old file or the whole new one, never a part.
#ifndef UPDATER_BOOT_DURABLE_COPY_H
#define UPDATER_BOOT_DURABLE_COPY_H

#include <string>
#include <vector>

// The temporary name of a file written for dir/name: hidden, and recognised by later runs as
// the leftover of an interrupted one.
std::string UPDTTemporaryName(const std::string &dir, const std::string &name);
// Copies from into temp, the temporary name of target, made afresh (a leftover of an earlier
// run is removed first, and no link at the name is followed), and syncs it: 0, or the errno
// of the step that failed, with temp removed. The file takes target's mode, as an overwrite
// would keep it, or from's when target does not exist.
[[nodiscard]] int UPDTCopyToTemporary(const std::string &from, const std::string &temp,
                                      const std::string &target);
// Copies from over target in place and syncs it: the fallback where the medium has no room
// for a second copy. 0 or an errno.
[[nodiscard]] int UPDTCopyInPlace(const std::string &from, const std::string &target);
// Replaces target by a copy of from through its temporary name; where the medium has no
// room for a second copy, in place (*inPlace set), which only a caller that holds a durable
// copy of the old file may accept. 0 or an errno. The directory is not synced.
[[nodiscard]] int UPDTReplaceFile(const std::string &from, const std::string &target,
                                  bool *inPlace);
// Syncs a directory, so the renames and removals in it reach the disk: 0 or an errno.
[[nodiscard]] int UPDTSyncDirectory(const std::string &dir);
// Makes the renames of the files renamed (paths) into dir durable as dir's file system needs:
// the directory synced, and on vfat each renamed file first. A vfat file's name, clusters and
// size live in one directory entry, which is written with the file: the directory's sync
// alone would put on the disk the freeing of the replaced file's clusters, but not the entry
// that points the name at the new ones. Every sync is tried; 0, or the errno of the first that
// failed.
[[nodiscard]] int UPDTSyncRenames(const std::string &dir, const std::vector<std::string> &renamed);

#endif
