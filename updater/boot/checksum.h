// Checksum lists ("checksum.kelo"): one line per file with the checksum tool's output and a
// sample of the file's bytes, optionally ended by a trailer of totals.
#ifndef UPDATER_BOOT_CHECKSUM_H
#define UPDATER_BOOT_CHECKSUM_H

inline constexpr const char kChecksumListName[] = "checksum.kelo";
inline constexpr const char kChecksumTool[] = "/usr/bin/cksum";
inline constexpr const char kChecksumScratch[] = "/tmp/cksum.tmp";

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

#endif
