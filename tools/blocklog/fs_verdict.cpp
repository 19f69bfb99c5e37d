/*
 * Runs the host's own checker on a disk image and turns its exit status and first lines into a
 * Verdict. CheckImage sends vfat to CheckVfat, which clears the dirty bit in the image around a
 * read-only fsck.vfat run, and the ext types to CheckExt, which replays the journal into the image
 * before a read-only e2fsck. Both first read the few on-disk fields they need straight from the
 * image.
 */
#include "fs_verdict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/owners.h"
#include "host_program.h"

namespace blocklog {

namespace {

constexpr std::size_t kShownLines = 30;
constexpr off_t kExtSuperblock = 1024;
constexpr unsigned kExtMagic = 0xef53;
constexpr unsigned kExtHasJournal = 0x4;
constexpr unsigned char kVfatDirty = 0x01;

// Starts from the highest byte, so the bytes 53 ef give 0xef53 whatever the host's byte order.
// width may be at most 4, the size of unsigned.
unsigned Le(const unsigned char *bytes, int width) {
    unsigned value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

kelo::UniqueFd Open(const std::string &image, int flags) {
    kelo::UniqueFd fd(open(image.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        throw std::runtime_error(image + ": cannot open: " + strerror(errno));
    }
    return fd;
}

void ReadAt(int fd, const std::string &image, off_t offset, unsigned char *into, std::size_t n) {
    if (pread(fd, into, n, offset) != static_cast<ssize_t>(n)) {
        throw std::runtime_error(image + ": cannot read its first blocks");
    }
}

// The boot sector's state byte, where a mount not ended leaves its mark: its offset, or -1.
off_t VfatStateByte(int fd, const std::string &image, unsigned char *state) {
    unsigned char boot[512];
    ReadAt(fd, image, 0, boot, sizeof boot);
    // The state byte sits before the extended boot signature, where the FAT32 fields move it.
    const bool fat32 = Le(boot + 0x16, 2) == 0;
    const off_t at = fat32 ? 0x41 : 0x25;
    const unsigned char signature = boot[at + 1];
    *state = boot[at];
    // One of these two values right after the state byte shows that the field is there. Without it
    // the byte may belong to something else, and -1 keeps CheckVfat from changing it.
    return signature == 0x28 || signature == 0x29 ? at : -1;
}

void PutByte(int fd, const std::string &image, off_t at, unsigned char value) {
    if (pwrite(fd, &value, 1, at) != 1) {
        throw std::runtime_error(image + ": cannot write its mount mark: " + strerror(errno));
    }
}

// The mark of a mount not ended is set aside for the check (the kernel mounts such a disk all
// the same) and put back after it: the next run must find the disk as the cut left it.
Verdict CheckVfat(const std::string &image) {
    kelo::UniqueFd fd = Open(image, O_RDWR);
    unsigned char state = 0;
    const off_t at = VfatStateByte(fd.get(), image, &state);
    Verdict verdict;
    verdict.dirty = at >= 0 && (state & kVfatDirty) != 0;
    if (verdict.dirty) {
        // Only the lowest bit is cleared: 0x03 is written as 0x02. state itself keeps the byte as
        // read, so the second write restores it exactly.
        PutByte(fd.get(), image, at, state & ~kVfatDirty);
    }
    const ProgramResult check = RunProgram({"fsck.vfat", "-n", image});
    if (verdict.dirty) {
        PutByte(fd.get(), image, at, state);
    }
    verdict.status = check.status;
    verdict.clean = check.status == 0;
    verdict.output = FirstLines(check.output, kShownLines);
    return verdict;
}

Verdict CheckExt(const std::string &image) {
    unsigned char super[1024];
    {
        // The inner block closes the descriptor before e2fsck opens the image.
        kelo::UniqueFd fd = Open(image, O_RDONLY);
        ReadAt(fd.get(), image, kExtSuperblock, super, sizeof super);
    }
    // Taken before e2fsck runs, because clean needs both this and a status of 0: a check that
    // succeeds from a backup superblock must not hide the damage.
    const bool intact = Le(super + 0x38, 2) == kExtMagic;
    std::string before;
    if (!intact) {
        before = "the primary superblock is damaged\n";
    } else if ((Le(super + 0x5c, 4) & kExtHasJournal) != 0) {
        // This run may write to the image, while the check below only reads it (-n). A failed
        // replay does not end the check; its words go ahead of the check's output.
        const ProgramResult replay = RunProgram({"e2fsck", "-E", "journal_only", "-y", image});
        if (replay.status != 0) {
            before = "journal replay, status " + std::to_string(replay.status) + ":\n" +
                     FirstLines(replay.output, kShownLines);
        }
    }
    const ProgramResult check = RunProgram({"e2fsck", "-fn", image});
    Verdict verdict;
    verdict.status = check.status;
    verdict.clean = intact && check.status == 0;
    // The limit holds for both texts together, so lines from the replay use up part of the 30.
    verdict.output = FirstLines(before + check.output, kShownLines);
    return verdict;
}

}  // namespace

std::optional<FsType> ParseFsType(const std::string &word) {
    const std::pair<const char *, FsType> types[] = {{"vfat", FsType::kVfat},
                                                     {"ext2", FsType::kExt2},
                                                     {"ext3", FsType::kExt3},
                                                     {"ext4", FsType::kExt4}};
    for (const auto &[name, type] : types) {
        if (word == name) {
            return type;
        }
    }
    return std::nullopt;
}

Verdict CheckImage(FsType type, const std::string &image) {
    return type == FsType::kVfat ? CheckVfat(image) : CheckExt(image);
}

}  // namespace blocklog
