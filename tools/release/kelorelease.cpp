// kelorelease: tools for the engineer who ships releases.
//
//   kelorelease build DESCRIPTION OUT [--updater PROGRAM]
//                             builds the release that DESCRIPTION describes (see
//                             release_build.h) into the new directory OUT; refuses, one line
//                             per reason and with status 1, before it writes anything it would
//                             leave behind
//   kelorelease check DIR     everything in the release directory DIR that the updater would
//                             refuse or stumble on, one line per finding; exit status 0 only
//                             for a release without a finding, 1 with findings, 2 on misuse
//   kelorelease rehearse DIR APPLIANCE...
//                             runs the release in DIR through its updater on each simulated
//                             appliance described (see rehearse.h): the account of each, then
//                             one summary line each; exit status 0 only when the prechecks and
//                             the update passed on every one (root, like the simulator)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "rehearse.h"
#include "release_build.h"
#include "release_check.h"

namespace {

int Usage(FILE *to, int status) {
    fprintf(to,
            "usage: kelorelease build DESCRIPTION OUT [--updater PROGRAM]\n"
            "       kelorelease check DIR\n"
            "       kelorelease rehearse DIR APPLIANCE...\n"
            "  build DESCRIPTION OUT  build the release DESCRIPTION describes into the new\n"
            "                         directory OUT, or refuse with the reasons (status 1);\n"
            "                         --updater: the program the release carries\n"
            "  check DIR              list what the updater would refuse or stumble on in the\n"
            "                         release directory DIR; exit 0 only when nothing\n"
            "  rehearse DIR APPLIANCE...  run the release in DIR through its updater on each\n"
            "                         simulated appliance described; exit 0 only when every\n"
            "                         appliance's prechecks and update passed\n");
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
    if ((argc == 4 || (argc == 6 && strcmp(argv[4], "--updater") == 0)) &&
        strcmp(argv[1], "build") == 0) {
        std::vector<std::string> refusals;
        if (release::BuildRelease(argv[2], argv[3], &refusals, argc == 6 ? argv[5] : "")) {
            return 0;
        }
        for (const auto &refusal : refusals) {
            fprintf(stderr, "kelorelease: %s\n", refusal.c_str());
        }
        return 1;
    }
    if (argc >= 4 && strcmp(argv[1], "rehearse") == 0) {
        std::vector<std::string> summaries;
        bool allPassed = true;
        for (int i = 3; i < argc; ++i) {
            try {
                release::Rehearsal r =
                    release::Rehearse(argv[2], argv[i], kelosim::HelperProgram("kelopkg"));
                printf("%s\n", r.report.c_str());
                summaries.push_back(r.summary);
                allPassed = allPassed && r.ok();
            } catch (const std::exception &e) {
                summaries.push_back(std::string(argv[i]) + ": not rehearsed: " + e.what());
                allPassed = false;
            }
        }
        printf("== summary\n");
        for (const auto &summary : summaries) {
            printf("%s\n", summary.c_str());
        }
        return allPassed ? 0 : 1;
    }
    return Usage(stderr, 2);
}
