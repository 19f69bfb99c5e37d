// The updater's chief header: run settings, update error codes and the operations that
// the update driver's parts share.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include <cstddef>

// ---- Run settings: process-wide, set by the entry point and the update sequence ----------

inline constexpr std::size_t kVolumePathSize = 32;
inline constexpr std::size_t kUpdaterDirSize = 256;
inline constexpr std::size_t kLanguageSize = 8;
inline constexpr std::size_t kProgramPathSize = 1024;

extern char UPDTVolumePath[kVolumePathSize];
extern char UPDTUpdaterDir[kUpdaterDirSize];
extern char UPDTLanguage[kLanguageSize];
extern int UPDTGroupUpdate;
extern int UPDTEmmcBoot;
extern int UPDTNetworkInstall;
extern char UPDTProgramPath[kProgramPathSize];

inline constexpr const char kDefaultVolumePath[] = "/volume1";
inline constexpr const char kDefaultLanguage[] = "enu";

// Copies at most size - 1 characters of src into dst and terminates it: over-long input is
// cut to the buffer, never rejected and never overflowing it.
void UPDTCopyCut(char *dst, std::size_t size, const char *src);

// ---- Update error codes: the exit status of an update ----------------------------------

enum UpdateError : int {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RESTORE_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_ROOT_MOUNT = 5,
    UPDT_ERR_SYSTEM_VERSION = 6,  // installed system's version fields missing or invalid
    UPDT_ERR_PATCH_VERSION = 7,   // release VERSION missing, empty, or a field missing or invalid
    UPDT_ERR_SYSTEM_UNIQUE = 8,   // installed system's unique identifier missing
    UPDT_ERR_PATCH_UNIQUE = 9,    // release's unique identifier missing
    UPDT_ERR_BUILD_ORDER = 10,    // downgrade, or the same build where a newer one is needed
    UPDT_ERR_SMALL_UNIQUE = 12,
    UPDT_ERR_MAJOR_VERSION = 13,  // a major version of 1 or less on either side
    UPDT_ERR_BACKUP_IMAGES = 15,
    UPDT_ERR_INSTALL_IMAGES = 16,
    UPDT_ERR_PATCH_TABLE = 19,
    UPDT_ERR_TOO_OLD = 20,  // installed release too old for a direct upgrade
    UPDT_ERR_BOOT_MEDIA = 21,
    UPDT_ERR_STAGE_ARCHIVE = 26,
    UPDT_ERR_VM_CLUSTER_REFUSED = 56,
    UPDT_ERR_VM_CLUSTER_OTHER = 57,
    UPDT_ERR_VM_CLUSTER_VERSION = 58,
    UPDT_ERR_MIGRATION_BACKUP = 61,
    UPDT_ERR_PRECHECK_REFUSED = 62,
};

// ---- Progress, message and log files ----------------------------------------------------

inline constexpr const char kProgressFile[] = "/tmp/update.progress";
inline constexpr const char kMessageFile[] = "/tmp/update.message";
inline constexpr const char kMessageKey[] = "extramsg";
inline constexpr const char kUpdateLogFile[] = "/var/log/keloupdate.log";

// Writes the progress record "%c:%d:      " (value capped at 100) in place.
void UPDTSetProgress(char letter, int value);
// 0 on success, -1 open/create failed, -2 lock not obtained, -3 write failed.
[[nodiscard]] int UPDTWriteStatusFile(const char *path, const char *text, bool wait);
// Appends "<local time>\t<text>" to the update log. A null text does nothing.
void UPDTWriteLog(const char *text);
// Stores text as "extramsg" in the message file for the user; a failure is only logged.
void UPDTWriteMessage(const char *text);

// ---- Fixed command lines and the system partition's mount ---------------------------------

// Runs a fixed command line through the shell (never one that carries outside text): 0 when
// it exits with 0, else -1.
[[nodiscard]] int UPDTExecute(const char *command);
// Unmounts the mount point; the command's exit code.
[[nodiscard]] int UPDTUmount(const char *mountPoint);
// Mounts the system partition's device at "/tmpRoot": 0, or the failing command's code.
[[nodiscard]] int UPDTMountRoot(const char *device);

// ---- Children of the run ----------------------------------------------------------------

// From here on every process this one forks gets SIGKILL when its parent dies, so no child of
// a killed run goes on working; a child that forks again before it runs a program (the
// extraction's own child starting xz) hands the same on. What a started program forks itself
// (the children of a shell line) is out of its reach. A writer of firmware or of a boot loader
// is the one forked child set free instead (FirmwareWriterFork, base/child_guard.h); the child
// that changes the boot-media users is not forked and is meant to finish
// (boot/media_users.cpp). Registered once per process; 0, or the error number of a failed
// registration.
[[nodiscard]] int UPDTTieChildrenToRun();

// ---- Scratch files in /tmp ----------------------------------------------------------------

// Creates a file at a fixed name that root then runs or trusts, made by this run alone:
// whatever stood at the name goes first, and the file is created exclusively, never through
// a link. The descriptor (write-only, close-on-exec), or -1 with errno set.
[[nodiscard]] int UPDTCreateFresh(const char *path, unsigned mode);

// ---- Entry point and run modes -----------------------------------------------------------

// The whole run: parses the options, runs one mode and returns the exit status
// (-1 leaves the process with 255).
[[nodiscard]] int UPDTMain(int argc, char **argv);

// Flags of the update that only the entry point sets.
struct UpdateOptions {
    bool smallUpdate = false;      // -r
    bool migrationBackup = false;  // -i
    bool extractArchive = false;   // -x
    bool finalLetterS = false;     // -s
};

[[nodiscard]] int UPDTRunUpdate(const UpdateOptions &options, const char *programPath);
[[nodiscard]] int UPDTDiskCheck();
[[nodiscard]] int UPDTRecoveryCheck(const char *root);
[[nodiscard]] int UPDTFactoryUpdate(int *stop);
[[nodiscard]] int UPDTBiosUpdate();
[[nodiscard]] int RunPreUpdateChecks();

enum class HookType { Pre, Post };
[[nodiscard]] int RunVersionHooks(HookType type);

#endif
