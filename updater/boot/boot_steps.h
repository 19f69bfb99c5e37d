// The boot-media steps after the boot images: the release's boot-loader script, the factory
// partition and the BIOS.
#ifndef UPDATER_BOOT_BOOT_STEPS_H
#define UPDATER_BOOT_BOOT_STEPS_H

// Runs the release's boot-loader update script "uboot_do_upd.sh" from the current (release)
// directory with "/bin/sh" ("-g" in a group update) and waits for it: -1 when the shell cannot
// be started or waited for, else 0. The script's own exit status never stops the update; a
// non-zero one is logged.
[[nodiscard]] int UPDTRunBootLoaderScript();
// One attempt at the boot loader on the factory partition: 1 when it was written (the caller
// verifies "EFI/boot/" and then records the release's GRUB_VER there), 0 when nothing was to
// be done or the decision data are missing, -1 on failure. Leaves the partition unmounted.
[[nodiscard]] int UPDTGrubUpgrade();
// Whether the release directory (the current one) carries a BIOS image to flash.
[[nodiscard]] bool UPDTReleaseCarriesBios();
// The group update's second factory-partition update: 0, or -1 after five failed attempts.
[[nodiscard]] int UPDTFactorySpecialUpdate();

#endif
