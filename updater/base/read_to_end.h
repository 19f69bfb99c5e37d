// Reading what a child writes into a pipe, whose length is not known beforehand.
#ifndef UPDATER_BASE_READ_TO_END_H
#define UPDATER_BASE_READ_TO_END_H

#include <string>

// Appends what fd gives up to its end to *text, an interrupted read repeated: false when a
// read fails (*text then holds what came before).
[[nodiscard]] bool UPDTReadToEnd(int fd, std::string *text);

#endif
