#include "updater/staging.h"

#include <cstring>

// Staging and the space checks are not built yet: the release is taken as it is and nothing
// is written to the volume.
int CheckPackageSize(int /*networkInstall*/, PatchVersionInfo *patch) {
    memset(patch, 0, sizeof *patch);
    return 0;
}
int UPDTStageSystemArchive(const PatchVersionInfo & /*patch*/, bool /*extract*/) {
    return 0;
}
void UPDTStagePayloads(const PatchVersionInfo & /*patch*/) {}
void UPDTStageSasTool() {}
void UPDTCleanStaged() {}
