// What must happen before the first write to the factory partition in a run: the driver sets
// it (the backup of the files about to be replaced, in the update record), the boot-loader
// step calls it with the partition mounted, right before it writes. It lives in this layer
// because the steps that write the partition do; the driver owns what it does.
#ifndef UPDATER_BOOT_FACTORY_GUARD_H
#define UPDATER_BOOT_FACTORY_GUARD_H

#include <functional>

// Sets the guard for the scope of the owner; the guard is gone again on every way out.
class FactoryWriteGuard {
  public:
    explicit FactoryWriteGuard(std::function<bool()> guard);
    ~FactoryWriteGuard();
    FactoryWriteGuard(const FactoryWriteGuard &) = delete;
    FactoryWriteGuard &operator=(const FactoryWriteGuard &) = delete;
};

// True when the partition may be written: no guard is set, or the guard passed (once it has,
// later calls pass at once).
[[nodiscard]] bool UPDTGuardFactoryWrite();

#endif
