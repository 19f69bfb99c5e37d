// The run's own directory for the files root writes and then trusts (the checksum lists it
// builds, the checksum tool's output): in "/tmp" any user could plant such a name again
// between its removal and its exclusive create, and make the step fail run after run; in a
// directory only root can enter, nobody else can name anything.
#ifndef UPDATER_BASE_SCRATCH_DIR_H
#define UPDATER_BASE_SCRATCH_DIR_H

#include <string>

// The path of name in this process's own directory "/run/updater-scratch.XXXXXX", made fresh
// with mode 0700 on the first call and checked to be root's own directory, not a link; the
// process that made it removes it, with what it holds, as it exits. "" after logging when the
// directory cannot be made.
[[nodiscard]] std::string UPDTScratchPath(const char *name);

#endif
