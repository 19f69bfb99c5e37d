// The System Migration backup: a recovery copy of the release's patch files, with their
// checksum lines, in "/.kelo/patch" on the root partition.
#ifndef UPDATER_RECOVERY_COPY_H
#define UPDATER_RECOVERY_COPY_H

// Run from the updater directory. Mounts the root partition at "/tmpRoot" and unmounts it
// again on every way out: 0, or -1 when the copy was not made.
[[nodiscard]] int UPDTBackupRecoverPatch();

#endif
