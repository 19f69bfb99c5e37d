// Laid into every appliance at the paths of the tools that would act on the host's kernel or
// power (module loading, reboot, the hardware clock): an appliance shares the host's kernel,
// so such a call must never run. It records the call for the test and fails loudly.
//
// One record per call, written with a single append so concurrent calls do not interleave:
// the argument count, then each argument, every field ended by a NUL byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/owners.h"
#include "sim_paths.h"

int main(int argc, char **argv) {
    std::string record = std::to_string(argc);
    record.push_back('\0');
    for (int i = 0; i < argc; ++i) {
        record.append(argv[i]);
        record.push_back('\0');
    }
    std::string path = std::string(kelosim::kSimDirInside) + "/" + kelosim::kHostCallsFile;
    kelo::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    bool recorded =
        fd && write(fd.get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
    fprintf(stderr,
            "kelosim: %s acts on the host's kernel or power and does not run in a simulated "
            "appliance; the call was %s (lay a file of your own at this path to answer it)\n",
            argv[0], recorded ? "recorded" : "NOT recorded");
    return 1;
}
