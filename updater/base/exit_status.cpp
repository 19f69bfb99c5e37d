/*
 * Turns an exit status into words from one constant table. A lookup walks the rows from the top
 * and falls back to a fixed sentence when none matches, while the listing function hands out the
 * same rows, so both give the same wording.
 */
#include "updater/base/exit_status.h"

#include <iterator>

#include "updater/updater.h"

namespace {

// Has no UPDT_ name, so the table below is where it gets its meaning.
constexpr int kBadOptions = 255;

// Row order is visible to callers of UPDTExitStatuses: success stays first and bad options last.
// The row count is taken from the array, so a new row needs no other change here. If two rows had
// the same status, a lookup would give the first.
constexpr UPDTExitStatusRow kMeanings[] = {
    {UPDT_OK, "the update is done"},
    {UPDT_ERR_OPEN_CWD, "the working directory could not be opened"},
    {UPDT_ERR_RESTORE_CWD, "the working directory could not be restored at the end"},
    {UPDT_ERR_CHDIR, "the release directory could not be entered"},
    {UPDT_ERR_ROOT_MOUNT, "the system partition could not be mounted"},
    {UPDT_ERR_SYSTEM_VERSION, "the installed system's version is missing or invalid"},
    {UPDT_ERR_PATCH_VERSION, "the release's VERSION is missing, empty or invalid"},
    {UPDT_ERR_SYSTEM_UNIQUE, "the installed system's model identifier is missing"},
    {UPDT_ERR_PATCH_UNIQUE, "the release's model identifier is missing"},
    {UPDT_ERR_BUILD_ORDER, "a downgrade, or the same build where a newer one is needed"},
    {UPDT_ERR_SMALL_UNIQUE, "the release is for another model"},
    {UPDT_ERR_MAJOR_VERSION, "a major version of 1 or less on either side"},
    {UPDT_ERR_BACKUP_IMAGES,
     "the boot images could not be backed up, or a backup left by an "
     "earlier run could not be restored"},
    {UPDT_ERR_INSTALL_IMAGES,
     "no room for the release, or the boot images could not be "
     "installed"},
    {UPDT_ERR_PATCH_TABLE, "the release lacks a required boot image"},
    {UPDT_ERR_TOO_OLD, "the installed release is too old for a direct update"},
    {UPDT_ERR_BOOT_MEDIA,
     "the boot media could not be mounted, locked or verified, or "
     "another update is running"},
    {UPDT_ERR_STAGE_ARCHIVE, "the system archive could not be staged on the volume"},
    {UPDT_ERR_VM_CLUSTER_REFUSED, "the VM cluster refuses the update"},
    {UPDT_ERR_VM_CLUSTER_OTHER, "the VM cluster could not be prepared"},
    {UPDT_ERR_VM_CLUSTER_VERSION, "the VM cluster's version does not allow the update"},
    {UPDT_ERR_MIGRATION_BACKUP, "the migration backup failed"},
    {UPDT_ERR_PRECHECK_REFUSED, "a precheck refused the update"},
    {kBadOptions, "bad options"},
};

}  // namespace

// The status is compared as it stands: 255 gives "bad options", but -1 is not folded to 255 first.
const char *UPDTExitStatusMeaning(int status) {
    for (const UPDTExitStatusRow &row : kMeanings) {
        if (row.status == status) {
            return row.meaning;
        }
    }
    // Never null, so a caller can print the result unchecked.
    return "an exit status the updater does not give";
}

// count must not be null; it is written without a check.
const UPDTExitStatusRow *UPDTExitStatuses(std::size_t *count) {
    *count = std::size(kMeanings);
    // The rows are static: the pointer stays valid and the caller must not free it.
    return kMeanings;
}
