// Staging of the new system on the target volume and the space checks before it.
#ifndef UPDATER_STAGING_H
#define UPDATER_STAGING_H

#include <cstdint>

#include "updater/base/version.h"

// Kept free beyond every size requirement, in KB.
inline constexpr std::int64_t kStagingReserveKB = 10240;

// Reads the release's version record into patch and decides whether it may be installed
// here: 0, or an update error code.
[[nodiscard]] int CheckPackageSize(int networkInstall, PatchVersionInfo *patch);
// 1 when the system partition can take the extracted system (KB), else 0.
[[nodiscard]] int IsSystemPartitionSufficient(std::int64_t extractKB);
// 1 when a system partition of this many 512-byte sectors will be grown, else 0.
[[nodiscard]] int IsSystemPartitionResizeable(long sectors);
// Stages the system archive with its checksum list, both on the disk when it returns: 0, or
// -1 after removing what it staged.
[[nodiscard]] int UPDTStageSystemArchive(const PatchVersionInfo &patch, bool extract);
// Moves the optional payloads and syncs the volume; failures are logged only.
void UPDTStagePayloads(const PatchVersionInfo &patch);
// Copies the SAS firmware tool and syncs the volume; failures are logged only.
void UPDTStageSasTool();
// Removes everything staged on the volume; the checksum list stays.
void UPDTCleanStaged();

#endif
