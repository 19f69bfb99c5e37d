// What the host's file-system check says of a disk image, and the files the image holds, read
// without mounting it (the host's kernel need not know the file system).
#ifndef TOOLS_BLOCKLOG_FS_VERDICT_H
#define TOOLS_BLOCKLOG_FS_VERDICT_H

#include <map>
#include <optional>
#include <string>

namespace blocklog {

enum class FsType { kVfat, kExt2, kExt3, kExt4 };

// "vfat", "ext2", "ext3", "ext4".
std::optional<FsType> ParseFsType(const std::string &word);

struct Verdict {
    bool clean = false;
    int status = 0;      // the check's exit status
    bool dirty = false;  // vfat: marked as not cleanly unmounted (set aside for the check)
    std::string output;  // the first lines of what the check (and what ran before it) said
};

// Checks the image as the next boot would find it, and so changes it as that boot's mount
// would: an ext journal is replayed into it first. A vfat's mark of a mount not ended (every
// power cut while mounted leaves it, and the kernel mounts such a disk all the same) is not
// held against it, and stays on the image.
// An ext image whose primary superblock is damaged is never clean, although the check falls
// back on a backup copy: the kernel does not. Throws std::runtime_error when a program cannot
// be run or the image cannot be read.
Verdict CheckImage(FsType type, const std::string &image);

// The image's files by path from its root ("/boot/zImage" -> its bytes); directories end in
// "/" and hold nothing; a symbolic link holds kLinkMarker and its target. Throws
// std::runtime_error with the program's words when the image cannot be read.
using Tree = std::map<std::string, std::string>;
inline constexpr char kLinkMarker[] = "\x01link to ";
Tree ExtractFiles(FsType type, const std::string &image);

}  // namespace blocklog

#endif
