// run_command_probe: runs one command through the updater's argument-vector runner inside a
// simulated appliance and prints its result, so tests can read the syslog lines it leaves.
//   run_command_probe [-o FILE | -a FILE] -- PROGRAM [ARG...]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater/run_command.h"

int main(int argc, char **argv) {
    CommandOutput output;
    int i = 1;
    if (i + 1 < argc && (strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "-a") == 0)) {
        output.redirect = argv[i][1] == 'o' ? OutputRedirect::Truncate : OutputRedirect::Append;
        output.path = argv[i + 1];
        i += 2;
    }
    if (i >= argc || strcmp(argv[i], "--") != 0) {
        fprintf(stderr, "usage: run_command_probe [-o FILE | -a FILE] -- PROGRAM [ARG...]\n");
        return 2;
    }
    std::vector<std::string> words(argv + i + 1, argv + argc);
    printf("%d\n", UPDTRunCommand(words, output));
    return 0;
}
