// version_probe: reads version records and runs the upgrade gate, printing what they
// returned, for tests that run it inside a simulated appliance (the gate writes the message
// file and the update log).
//   version_probe system ROOT
//   version_probe patch DIRECTORY
//   version_probe gate ROOT DIRECTORY NETWORK_INSTALL ALLOW_EQUAL
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/base/version.h"

namespace {

void PrintSystem(const SystemVersionInfo &s) {
    printf("major=%d minor=%d version=%d build=%d phase=%d product=[%s] unique=[%s] os=[%s]\n",
           s.major, s.minor, s.version, s.build, s.buildPhase, s.productVersion, s.unique,
           s.osName);
}

void PrintPatch(const PatchVersionInfo &p) {
    printf(
        "major=%d minor=%d version=%d build=%d phase=%d product=[%s] unique=[%s] "
        "sizes=%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "\n",
        p.major, p.minor, p.version, p.build, p.buildPhase, p.productVersion, p.unique,
        p.extractSize, p.packageExtractSize, p.indexDbExtractSize, p.hdPackImgExtractSize);
}

}  // namespace

int main(int argc, char **argv) {
    int code = 0;
    if (argc == 3 && strcmp(argv[1], "system") == 0) {
        SystemVersionInfo info{};
        int result = GetSystemVersionInfo(argv[2], &info, &code);
        printf("result=%d code=%d\n", result, code);
        if (result == 0) {
            PrintSystem(info);
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "patch") == 0) {
        PatchVersionInfo info{};
        int result = GetPatchVersionInfo(argv[2], &info, &code);
        printf("result=%d code=%d\n", result, code);
        if (result == 0) {
            PrintPatch(info);
        }
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "gate") == 0) {
        SystemVersionInfo system{};
        PatchVersionInfo patch{};
        if (GetSystemVersionInfo(argv[2], &system, &code) != 0 ||
            GetPatchVersionInfo(argv[3], &patch, &code) != 0) {
            printf("read failed code=%d\n", code);
            return 1;
        }
        int result = CheckUpgradeVersion(&system, &patch, atoi(argv[4]), atoi(argv[5]), &code);
        printf("result=%d code=%d\n", result, code);
        return 0;
    }
    fprintf(stderr, "usage: version_probe system|patch|gate ...\n");
    return 2;
}
