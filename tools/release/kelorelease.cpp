// kelorelease: tools for the engineer who ships releases.
//
//   kelorelease check DIR     everything in the release directory DIR that the updater would
//                             refuse or stumble on, one line per finding; exit status 0 only
//                             for a release without a finding, 1 with findings, 2 on misuse
#include <cstdio>
#include <cstring>
#include <string>

#include "release_check.h"

namespace {

int Usage(FILE *to, int status) {
    fprintf(to,
            "usage: kelorelease check DIR\n"
            "  check DIR   list what the updater would refuse or stumble on in the release\n"
            "              directory DIR (one line per finding); exit 0 only when none\n");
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
    return Usage(stderr, 2);
}
