// Checks on text that the release tools share: what they read from descriptions, VERSION
// files, checksum lists and tool output.
#ifndef TOOLS_RELEASE_TEXT_HELPERS_H
#define TOOLS_RELEASE_TEXT_HELPERS_H

#include <string>

namespace release {

// Whether text is one or more decimal digits and nothing else.
bool IsDecimal(const std::string &text);

}  // namespace release

#endif
