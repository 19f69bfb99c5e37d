#include "updater/boot/boot_images.h"

// The boot images are not written yet: each step succeeds without touching the partition,
// so the sequence around them runs end to end.
int KELOBootInitPatch(PatchInfo * /*table*/, int /*count*/) {
    return 0;
}
int KELOBootBackupPatch(PatchInfo * /*table*/, int /*count*/) {
    return 0;
}
int KELOBootInstallPatch(PatchInfo * /*table*/, int /*count*/, int /*keepList*/) {
    return 0;
}
int KELOBootRestorePatch(PatchInfo * /*table*/, int /*count*/) {
    return 0;
}
int UPDTBackupRecoverPatch() {
    return 0;
}
