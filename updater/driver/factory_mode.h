// The factory partition updated alone (-f), with the update's care: an unfinished update
// settled first, the files it replaces backed up in the update record before the first write,
// and put back when the update fails.
#ifndef UPDATER_DRIVER_FACTORY_MODE_H
#define UPDATER_DRIVER_FACTORY_MODE_H

// Enters dir and updates the factory partition: 3 when dir cannot be entered, 21 when an
// unfinished update cannot be settled, else the factory update's result.
[[nodiscard]] int UPDTRunFactoryMode(const char *dir);

#endif
