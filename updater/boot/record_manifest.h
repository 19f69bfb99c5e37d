// The update record's manifest at work on a medium mounted at "/tmp/bootmnt": made from a
// backup, extended by a run that keeps an earlier run's backup, compared with what the medium
// holds, and put back. Each call looks only at the rows of the medium it is given, which the
// caller has mounted.
#ifndef UPDATER_BOOT_RECORD_MANIFEST_H
#define UPDATER_BOOT_RECORD_MANIFEST_H

#include <string>

#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/update_record.h"

// Describes what the backup directory holds for the boot partition's rows that the run
// writes (KELOBootBackupPatch has just copied them), and what the install will write: 0, or
// -1 when a file cannot be read. Rows of other media stay as they are.
[[nodiscard]] int UPDTRecordBackup(const PatchInfo *table, int count, bool listRebuilt,
                                   UpdateRecord *record);
// For a run that keeps the backup an earlier, unfinished run made: the boot partition's rows
// this run writes that the backup does not hold yet are backed up from the partition now
// (which still holds them as they were, since no run wrote them), and the rows to install
// become this run's. 0, or -1 when a row cannot be backed up.
[[nodiscard]] int UPDTExtendRecord(const PatchInfo *table, int count, bool listRebuilt,
                                   UpdateRecord *record);
// Backs up the factory partition's files an update may write, those the record does not
// hold yet, and adds them to it: 0, or -1 when one cannot be backed up.
[[nodiscard]] int UPDTRecordFactoryBackup(UpdateRecord *record);

// Whether the record has rows of the medium that were backed up.
[[nodiscard]] bool UPDTRecordCovers(const UpdateRecord &record, const std::string &medium);

enum class PartitionSet { Old, New, Neither };
// Which of the record's sets the medium holds: every backed-up row as it was (Old), or every
// written row as the install writes it with the medium's list verifying (New). root is where
// the medium's files are: its mount point, or a copy of them.
[[nodiscard]] PartitionSet UPDTPartitionHolds(const UpdateRecord &record,
                                              const std::string &medium = kBootMedium,
                                              const std::string &root = kBootMountPoint);
// True when every backed-up file of the medium is whole in the backup directory.
[[nodiscard]] bool UPDTBackupHoldsOldSet(const UpdateRecord &record,
                                         const std::string &medium = kBootMedium);

// Removes the temporary names an interrupted write of the medium's rows left (their files
// are parts at most, and nothing else uses the names), and syncs the directory when one went.
void UPDTRemoveTemporaries(const UpdateRecord &record, const std::string &medium = kBootMedium);

struct RecordRestore {
    bool allRestored = true;  // false as KELOBootRestorePatch's -1: a row failed, also the
                              // removal of a new file that was not there
    int lostBackups = 0;      // rows the medium does not hold as they were afterwards
};
// Puts the medium back as the record says it was: backed-up rows copied back through their
// temporary names (a copy that is not the one described stays off the medium), rows that
// were absent removed, untouched rows left; temporaries of an interrupted install removed;
// the directories synced.
[[nodiscard]] RecordRestore UPDTRestoreByRecord(const UpdateRecord &record,
                                                const std::string &medium = kBootMedium);

#endif
