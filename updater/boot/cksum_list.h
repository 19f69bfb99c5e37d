// The checksum list's reader apart from the files it names: its lines, their fields, the
// entries' numbers and the trailer's totals. CksumCheckDir hands it the list and the files of
// the directory; a fuzz target hands it any text and files of its own.
#ifndef UPDATER_BOOT_CKSUM_LIST_H
#define UPDATER_BOOT_CKSUM_LIST_H

#include <cstdio>
#include <string>
#include <string_view>

namespace cksum {

// What the verifier learns of the file that an entry names.
struct FileFacts {
    std::string toolOutput;  // the checksum tool's output for the file
    long sampleSum = 0;      // the sample taken at the entry's position
    long sampleSize = 0;
};

class ListFiles {
  public:
    virtual ~ListFiles() = default;
    // The facts of the file name (a field of the list, at most 255 bytes) with its sample at
    // listedPosition: 0, or the error code that ends the check.
    [[nodiscard]] virtual int Examine(std::string_view name, long listedPosition,
                                      FileFacts *facts) = 0;
};

// Reads the list from its start and checks every entry against files: CksumCheckDir's
// result once the list is open.
[[nodiscard]] int CheckList(FILE *list, ListFiles &files);

}  // namespace cksum

#endif
