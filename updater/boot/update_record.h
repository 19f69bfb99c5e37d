// The record of an unfinished update: root's own file beside the backup directory on the
// volume, written whole (temporary name, sync, rename, directory sync) before the first write
// to a boot medium and removed last. It says what the run writes and, above all, what the
// backup holds: each row of the patch table as the partition held it when it was backed up.
// Whatever runs next settles the partition by this record, never by its own release's table:
// a release whose rows differ cannot mistake a file the earlier run never backed up for one
// that is new to the partition.
#ifndef UPDATER_BOOT_UPDATE_RECORD_H
#define UPDATER_BOOT_UPDATE_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/boot/boot_images.h"

inline constexpr const char kUpdateRecordName[] = "kelob@ckup.record";

// What a row of the partition was when it was backed up, or is to be after the install.
struct RecordFile {
    enum class State {
        Untouched,  // not backed up: the run does not write it, and a restore leaves it
        Absent,     // the partition did not hold it (old), or it is removed (new)
        Present,    // held with this size and digest
    };
    State state = State::Untouched;
    std::uint64_t size = 0;
    std::string digest;  // BLAKE2b-256, hexadecimal
};

// The media a record describes, each mounted in turn at "/tmp/bootmnt".
inline constexpr const char kBootMedium[] = "boot";        // "/dev/keloboot2"
inline constexpr const char kFactoryMedium[] = "factory";  // "/dev/keloboot1"
// The factory partition's files an update may write: the boot loader with its list, and the
// loader's version.
inline constexpr const char kFactoryVersionName[] = "GRUB_VER";
inline constexpr const char *kFactoryParts[] = {"EFI/boot/KeloBootLoader.efi",
                                                "EFI/boot/checksum.kelo", kFactoryVersionName};
// Where the backup keeps the factory partition's files: below the backup directory, under
// the partition's name, with their paths.
inline constexpr const char kFactoryBackupDirName[] = "keloboot1";

struct RecordRow {
    std::string medium = kBootMedium;
    std::string part;  // the path on the partition
    RecordFile old;    // what the backup holds for it
    RecordFile next;   // what the install writes (Untouched: the run leaves it, or the
                       // medium's own checksum list speaks for it)
};

struct UpdateRecord {
    // The step the run was in when the record was last written, for the reader who debugs:
    // "boot" (the boot partition is being written), "factory", "bios" (the flash tool was
    // started), "staging", "rollback", "done".
    std::string step;
    // Whether the install rebuilt the partition's checksum list (not in a small update): a
    // partition written with the kept list need not verify against it.
    bool listRebuilt = true;
    std::vector<RecordRow> rows;
};

// The record's path on the volume of this run.
std::string UPDTUpdateRecordPath();
// The backup directory's path on the volume of this run.
std::string UPDTBootBackupPath();
// Where the backup holds a row's file.
std::string UPDTBackupPathOf(const RecordRow &row);

enum class RecordRead { Absent, Read, Unreadable };
// Reads the record: Unreadable when something is at the name that is not root's own whole
// record (a link, another user's file, a record cut short): a next run must not guess.
[[nodiscard]] RecordRead UPDTReadUpdateRecord(UpdateRecord *record);
// The same for a record at path (a copy a customer sent, for the explanation); rootsOnly as
// on the appliance, where only root's own record counts.
[[nodiscard]] RecordRead UPDTReadUpdateRecordFile(const std::string &path, bool rootsOnly,
                                                  UpdateRecord *record);
// Writes the record whole and durable: 0 or an errno.
[[nodiscard]] int UPDTWriteUpdateRecord(const UpdateRecord &record);
// Removes the record and makes the removal durable: 0 or an errno.
[[nodiscard]] int UPDTRemoveUpdateRecord();

// The digest and size of a file, not following a link at its name: nullopt when it cannot be
// read; an Absent file when nothing is at the name.
[[nodiscard]] std::optional<RecordFile> UPDTDescribeFile(const std::string &path);

#endif
