// Running the high-availability tools and reading their answers, one value a call.
#include <cctype>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/run_command.h"
#include "updater/hooks/ha_hooks.h"

namespace {

// The option is the tool's only argument; the null pointer ends the variable argument list.
kelo::UniquePipe StartTool(const char *tool, const char *option) {
    return kelo::UniquePipe(TLIBCProcPopen(tool, "re", option, nullptr));
}

}  // namespace

// The word is cleared first, so a failure leaves it empty. A size of 0 must be refused, because
// size - 1 would wrap to a huge limit.
bool HAReadToolWord(const char *tool, const char *option, std::size_t size, std::string *word) {
    word->clear();
    if (size == 0) {
        return false;
    }
    kelo::UniquePipe pipe = StartTool(tool, option);
    if (!pipe) {
        return false;
    }
    int c;
    while ((c = std::getc(pipe.get())) != EOF && std::isspace(c)) {
    }
    // c already holds the first character that is not a space, or EOF. With size 64, reading stops
    // after 63 characters.
    while (c != EOF && !std::isspace(c) && word->size() < size - 1) {
        word->push_back(static_cast<char>(c));
        c = std::getc(pipe.get());
    }
    return !word->empty();
}

bool HAReadToolLine(const char *tool, const char *option, std::size_t size, std::string *line) {
    line->clear();
    if (size < 2) {
        return false;
    }
    kelo::UniquePipe pipe = StartTool(tool, option);
    if (!pipe) {
        return false;
    }
    std::vector<char> buffer(size, '\0');
    if (TLIBCProcFgets(buffer.data(), static_cast<int>(size), pipe.get()) == nullptr) {
        return false;
    }
    line->assign(buffer.data());
    // "node2\r\n" becomes "node2", while a carriage return without a line feed after it stays. A
    // lone "\n" yields an empty line and still true, so callers test for empty.
    if (!line->empty() && line->back() == '\n') {
        line->pop_back();
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
    }
    return true;
}

int HARunTool(const std::vector<std::string> &argv) {
    return UPDTRunCommand(argv, CommandOutput{}, CommandLog::None);
}
