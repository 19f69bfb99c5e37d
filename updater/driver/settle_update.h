// The first thing every run that may write does: an update that an earlier run left
// unfinished (its record on the volume) is settled before anything else, whatever this run
// installs or whether it installs at all.
#ifndef UPDATER_DRIVER_SETTLE_UPDATE_H
#define UPDATER_DRIVER_SETTLE_UPDATE_H

#include <string>

#include "updater/boot/boot_media_mount.h"
#include "updater/boot/update_record.h"

enum class Settled {
    Nothing,    // no unfinished update (or one that had ended and only left its files)
    Installed,  // the boot partition holds the unfinished update's new set: the record and
                // the backup of the old set stay until an update's own success
    Restored,   // the boot partition was put back to the old set and verified; the staged
                // files, the backup and the record are gone
    Stuck,      // it cannot be settled: everything is kept, and the run must stop
};

// Settles the unfinished update under the boot-media lock. record is the record as it stands
// afterwards (meaningful for Installed).
[[nodiscard]] Settled UPDTSettleUnfinishedUpdate(UpdateRecord *record);
struct MediumRestore {
    bool allRestored = false;  // every row went back (as KELOBootRestorePatch's 0)
    bool holdsOld = false;     // read back through a fresh mount, the medium holds its old set
};
// Puts the medium (mounted by the owner) back by the record and reads it back after the
// pause.
[[nodiscard]] MediumRestore UPDTPutMediumBack(BootMediaMount &mounted, const UpdateRecord &record,
                                              const std::string &medium, unsigned pauseSeconds);
// For a single job in dir (-f, -b): settles an unfinished update first, then enters dir (at
// most 255 characters of it, as the release directory): 0, 21 when the update cannot be
// settled, 3 when dir cannot be entered.
[[nodiscard]] int UPDTSettleAndEnter(const char *dir, UpdateRecord *record, Settled *settled);
// Removes the backup directory (another user's entry at its name goes aside instead): true
// when nothing of it is left.
bool UPDTRemoveBackup();
// Removes the backup directory and then the record, in this order: a record is never left
// describing a backup that is gone unless its run has said it is done.
void UPDTRemoveBackupAndRecord();

#endif
