#include "updater/base/firmware_writer.h"

#include "updater/base/child_guard.h"
#include "updater/base/held_signals.h"
#include "updater/base/run_command.h"

int UPDTRunFirmwareWriter(const std::vector<std::string> &argv) {
    // Held from before the fork until after the wait: no moment in which a held signal could
    // end the updater with its writer under way. The child is freed of the mask it inherits.
    SignalsHeldForFirmwareWrite held;
    FirmwareWriterFork writer;
    return UPDTRunCommandStatus(argv);
}
