// Prints the rows of updater(8)'s EXIT STATUS section from the updater's own table of exit
// statuses, so that the manual cannot fall behind the program.
#include <cstdio>
#include <string>
#include <string_view>

#include "updater/base/exit_status.h"

namespace {

// The table's words must stay words in the page: a backslash would start an escape, a line
// opening with a dot or an apostrophe would be read as a request, and a line break would
// split the row.
std::string TroffText(std::string_view text) {
    std::string out;
    if (!text.empty() && (text.front() == '.' || text.front() == '\'')) {
        out += "\\&";
    }
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '\n') {
            out += ' ';  // one row, one line
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main() {
    std::size_t count = 0;
    const UPDTExitStatusRow *rows = UPDTExitStatuses(&count);
    for (std::size_t i = 0; i < count; ++i) {
        printf(".TP\n.B %d\n%s\n", rows[i].status, TroffText(rows[i].meaning).c_str());
    }
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
