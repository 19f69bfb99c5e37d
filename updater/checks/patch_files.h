// The release's patch files: what the recovery copy takes from the updater directory.
#ifndef UPDATER_CHECKS_PATCH_FILES_H
#define UPDATER_CHECKS_PATCH_FILES_H

#include <cstddef>

inline constexpr std::size_t kPatchFileRowSize = 256;

// Lists the regular files of directory, except the six that other steps handle themselves,
// and the directory "sas_fw_upgrade_tool", one name per 256-byte row of rows (capacityBytes
// bytes, so capacityBytes / 256 rows), in the order the directory yields them. 0 with *count
// rows filled; -1 for a null argument or no capacity; -5 when the directory cannot be opened;
// -7 when there are more entries than rows (the rows filled stay, *count says how many).
[[nodiscard]] int ListPatchFiles(const char *directory, char (*rows)[kPatchFileRowSize],
                                 int capacityBytes, int *count);

#endif
