// Runs a writer of firmware or of a boot loader that cannot be redone (the BIOS flash tool,
// the release's boot-loader script). Every other child of the updater dies with the run; this
// one runs to its end even when the updater is killed (FirmwareWriterFork), and while it runs
// SIGTERM, SIGINT and SIGHUP wait until it has ended (SignalsHeldForFirmwareWrite).
#ifndef UPDATER_BASE_FIRMWARE_WRITER_H
#define UPDATER_BASE_FIRMWARE_WRITER_H

#include <string>
#include <vector>

// As UPDTRunCommandStatus (run_command.h): the wait status of the writer that ran, or -1 when
// it could not be started, forked or waited for.
[[nodiscard]] int UPDTRunFirmwareWriter(const std::vector<std::string> &argv);

#endif
