// The boot-media steps after the boot images: the release's boot-loader script, the factory
// partition and the BIOS.
#ifndef UPDATER_BOOT_BOOT_STEPS_H
#define UPDATER_BOOT_BOOT_STEPS_H

// Runs the release's boot-loader update script when it carries one: -1 when the shell cannot
// be started, else 0.
[[nodiscard]] int UPDTRunBootLoaderScript();
// The group update's second factory-partition update: 0, or -1 after five failed attempts.
[[nodiscard]] int UPDTFactorySpecialUpdate();

#endif
