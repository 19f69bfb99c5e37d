// Checksum lists of the boot media and the recovery copy.
#ifndef UPDATER_BOOT_CHECKSUM_H
#define UPDATER_BOOT_CHECKSUM_H

// Verifies a directory against its checksum list: 0 when every listed file matches.
int KELOBootVerifyPatch(const char *dir);

#endif
