// run_command_probe: runs one command through the updater's argument-vector runner inside a
// simulated appliance and prints its result, so tests can read the syslog lines it leaves.
//   run_command_probe [-i] [-q] [-o FILE | -a FILE | -t | -l] -- PROGRAM [ARG...]
//     -i  run with SIGCHLD ignored, as a caller may have left it
//     -q  the runner logs nothing (the caller's own words)
//     -t  capture the output as text: prints the result, then "[TEXT]"
//     -l  capture the output as lines: prints the result, then "[LINE]" per line
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater/base/run_command.h"

namespace {

enum class Capture { None, Text, Lines };

int Usage() {
    fprintf(stderr,
            "usage: run_command_probe [-i] [-q] [-o FILE | -a FILE | -t | -l] -- PROGRAM "
            "[ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    CommandOutput output;
    CommandLog log = CommandLog::Failures;
    Capture capture = Capture::None;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string option = argv[i];
        if (option == "-i") {
            signal(SIGCHLD, SIG_IGN);
        } else if (option == "-q") {
            log = CommandLog::None;
        } else if (option == "-t") {
            capture = Capture::Text;
        } else if (option == "-l") {
            capture = Capture::Lines;
        } else if ((option == "-o" || option == "-a") && i + 1 < argc) {
            output.redirect = option == "-o" ? OutputRedirect::Truncate : OutputRedirect::Append;
            output.path = argv[++i];
        } else {
            return Usage();
        }
    }
    if (i >= argc) {
        return Usage();
    }
    std::vector<std::string> words(argv + i + 1, argv + argc);
    if (capture == Capture::Text) {
        std::string text = "untouched";
        printf("%d\n[%s]\n", UPDTRunCommand(words, &text, log), text.c_str());
    } else if (capture == Capture::Lines) {
        std::vector<std::string> lines = {"untouched"};
        printf("%d\n", UPDTRunCommand(words, &lines, log));
        for (const auto &line : lines) {
            printf("[%s]\n", line.c_str());
        }
    } else {
        printf("%d\n", UPDTRunCommand(words, output, log));
    }
    return 0;
}
