/*
 * Reads the role as decimal text and returns 0 for a number outside 1 to 15.
 */
#include <cstdlib>

#include "core/flags/flags_internal.h"

namespace {

constexpr int kRoleValueSize = 8;
constexpr long kLowestRole = 1;
constexpr long kHighestRole = 15;

}  // namespace

extern "C" int TLIBCGlusterRoleGet(void) {
    char text[kRoleValueSize] = {};
    int result = TLIBCGlusterConfGet(kelo::flags::kGlusterRoleKey, text, sizeof text);
    if (result <= 0) {
        return result;
    }
    long role = std::strtol(text, nullptr, 10);
    // Text that does not start with a number parses as 0, hence no role.
    return role < kLowestRole || role > kHighestRole ? 0 : static_cast<int>(role);
}
