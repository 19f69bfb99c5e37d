// Checksum lists ("checksum.kelo"): one line per file with the checksum tool's output and a
// sample of the file's bytes, optionally ended by a trailer of totals.
#ifndef UPDATER_BOOT_CHECKSUM_H
#define UPDATER_BOOT_CHECKSUM_H

#include <string>

inline constexpr const char kChecksumListName[] = "checksum.kelo";
inline constexpr const char kChecksumTool[] = "/usr/bin/cksum";
// The verifier's copy of the checksum tool's output, in the run's own directory.
inline constexpr const char kChecksumScratchName[] = "cksum.tmp";

// Results of the verifier and the sampler besides the core library's codes.
inline constexpr int CKSUM_ERR_SEEK = 0x2600;
inline constexpr int CKSUM_ERR_NO_DIR = 0x3100;
inline constexpr int CKSUM_ERR_OFFSET = 0x3200;
inline constexpr int CKSUM_ERR_MISMATCH = 0x3800;

// Samples up to four bytes of path. *position < 0 picks a random offset (writing a list);
// otherwise it is the list's sample position, the size plus the offset (verifying). On
// return *position holds the offset sampled. 0 or an error code.
[[nodiscard]] int CksumFileSample(const char *path, long *position, long *sum, long *size);
// Verifies dir against its checksum.kelo: 0 or an error code.
[[nodiscard]] int CksumCheckDir(const char *dir);
// Verifies dir: 0, or -1 after logging.
[[nodiscard]] int KELOBootVerifyPatch(const char *dir);
// Verifies the mounted factory partition: bit 0 its "EFI/boot/", above 1 also its root.
[[nodiscard]] int KELOFactoryVerifyPatch(int flags);
// Writes a one-entry checksum.kelo beside the file: 1 written, 0 not.
[[nodiscard]] int UPDTWriteChecksumList(const char *path);

// A checksum list's entry for a file: the tool's line and the sample of its bytes.
struct ChecksumEntry {
    std::string toolLine;  // as the tool prints it for the file's final name
    long position = -1;
    long sum = 0;
    long size = 0;
};
// The entry for path as the list will name it, finalName (a name in the same directory):
// the file may still be at a temporary name, since its entry does not depend on its name.
// true, or false after logging.
[[nodiscard]] bool UPDTChecksumEntry(const char *path, const char *finalName, ChecksumEntry *entry);
// Writes a one-entry checksum.kelo into dir: 1 written, 0 not.
[[nodiscard]] int UPDTWriteChecksumEntry(const char *dir, const ChecksumEntry &entry);

#endif
