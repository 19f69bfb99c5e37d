// The BIOS flashed alone (-b): an unfinished update settled first, and the update record
// saying while the flash runs that one is under way, for the run that comes after a kill.
#ifndef UPDATER_DRIVER_BIOS_MODE_H
#define UPDATER_DRIVER_BIOS_MODE_H

// Enters dir and flashes the BIOS: 3 when dir cannot be entered, 21 when an unfinished
// update cannot be settled or the flash fails, else 0.
[[nodiscard]] int UPDTRunBiosMode(const char *dir);

#endif
