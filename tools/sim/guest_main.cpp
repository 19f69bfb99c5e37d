// The virtual appliance's guest program, started by the machine's first process.
#include <cstdio>
#include <exception>
#include <fstream>

#include "vm_guest.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kelosim_guest WORK_DIR\n");
        return 2;
    }
    try {
        kelosim::GuestRun(argv[1]);
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "kelosim_guest: %s\n", e.what());
        std::ofstream(std::string(argv[1]) + "/vm/xfer/guest-error") << e.what();
        return 1;
    }
}
