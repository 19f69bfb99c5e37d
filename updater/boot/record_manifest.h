// The update record's manifest at work on the boot partition mounted at "/tmp/bootmnt": made
// from a backup, extended by a run that keeps an earlier run's backup, compared with what the
// partition holds, and put back.
#ifndef UPDATER_BOOT_RECORD_MANIFEST_H
#define UPDATER_BOOT_RECORD_MANIFEST_H

#include "updater/boot/boot_images.h"
#include "updater/boot/update_record.h"

// Describes what the backup directory holds for the rows of the table that the run writes
// (KELOBootBackupPatch has just copied them), and what the install will write: 0, or -1 when
// a file cannot be read.
[[nodiscard]] int UPDTRecordBackup(const PatchInfo *table, int count, bool listRebuilt,
                                   UpdateRecord *record);
// For a run that keeps the backup an earlier, unfinished run made: the rows this run writes
// that the backup does not hold yet are backed up from the partition now (which still holds
// them as they were, since no run wrote them), and the rows to install become this run's.
// 0, or -1 when a row cannot be backed up.
[[nodiscard]] int UPDTExtendRecord(const PatchInfo *table, int count, bool listRebuilt,
                                   UpdateRecord *record);

enum class PartitionSet { Old, New, Neither };
// Which of the record's sets the partition holds: every backed-up row as it was (Old), or
// every written row as the install writes it with the list verifying (New).
[[nodiscard]] PartitionSet UPDTPartitionHolds(const UpdateRecord &record);
// True when every backed-up file of the record is whole in the backup directory.
[[nodiscard]] bool UPDTBackupHoldsOldSet(const UpdateRecord &record);
struct RecordRestore {
    bool allRestored = true;  // false as KELOBootRestorePatch's -1: a row failed, also the
                              // removal of a new file that was not there
    int lostBackups = 0;      // rows the partition does not hold as they were afterwards
};
// Puts the partition back as the record says it was: backed-up rows copied back through
// their temporary names (a copy that is not the one described stays off the partition), rows
// that were absent removed, untouched rows left; temporaries of an interrupted install
// removed; the directory synced.
[[nodiscard]] RecordRestore UPDTRestoreByRecord(const UpdateRecord &record);

#endif
