// kelorelease: tools for the engineer who ships releases.
//
//   kelorelease build DESCRIPTION OUT   builds the release that DESCRIPTION describes (see
//                             release_build.h) into the new directory OUT; refuses, one line
//                             per reason and with status 1, before it writes anything it would
//                             leave behind
//   kelorelease check DIR     everything in the release directory DIR that the updater would
//                             refuse or stumble on, one line per finding; exit status 0 only
//                             for a release without a finding, 1 with findings, 2 on misuse
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "release_build.h"
#include "release_check.h"

namespace {

int Usage(FILE *to, int status) {
    fprintf(to,
            "usage: kelorelease build DESCRIPTION OUT | check DIR\n"
            "  build DESCRIPTION OUT  build the release DESCRIPTION describes into the new\n"
            "                         directory OUT, or refuse with the reasons (status 1)\n"
            "  check DIR              list what the updater would refuse or stumble on in the\n"
            "                         release directory DIR; exit 0 only when nothing\n");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout, 0);
    }
    if (argc == 3 && strcmp(argv[1], "check") == 0) {
        const std::string dir = argv[2];
        const auto findings = release::CheckRelease(dir);
        for (const auto &finding : findings) {
            printf("%s: %s\n", dir.c_str(), finding.c_str());
        }
        return findings.empty() ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "build") == 0) {
        std::vector<std::string> refusals;
        if (release::BuildRelease(argv[2], argv[3], &refusals)) {
            return 0;
        }
        for (const auto &refusal : refusals) {
            fprintf(stderr, "kelorelease: %s\n", refusal.c_str());
        }
        return 1;
    }
    return Usage(stderr, 2);
}
