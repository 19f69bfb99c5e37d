// The checksum list of a release directory, written as the appliance's lists are: for each
// file the checksum tool's line (CRC-32, size, name), the sample position and the sample sum;
// optionally a closing line of totals.
#ifndef TOOLS_RELEASE_RELEASE_LIST_H
#define TOOLS_RELEASE_RELEASE_LIST_H

#include <string>
#include <utility>
#include <vector>

namespace release {

// Writes dir/checksum.kelo with a line for each entry: the name the line carries and the file
// of dir it describes (the vendor file is listed as "vendor" and as "vender", both from
// "vender"). false with *error set when a file cannot be read or sampled, or the list written.
bool WriteChecksumList(const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &entries,
                       bool trailer, std::string *error);

}  // namespace release

#endif
