// The boot-media steps after the boot images: the release's boot-loader script, the factory
// partition and the BIOS.
#ifndef UPDATER_BOOT_BOOT_STEPS_H
#define UPDATER_BOOT_BOOT_STEPS_H

// Runs the release's boot-loader update script "uboot_do_upd.sh" from the current (release)
// directory with "/bin/sh" ("-g" in a group update) and waits for it: -1 when the shell cannot
// be started or waited for, else 0. The script's own exit status never stops the update; a
// non-zero one is logged.
[[nodiscard]] int UPDTRunBootLoaderScript();
// The group update's second factory-partition update: 0, or -1 after five failed attempts.
[[nodiscard]] int UPDTFactorySpecialUpdate();

#endif
