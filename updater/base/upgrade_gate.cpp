/*
 * Decides whether the installed system may be upgraded to a given release. The decision itself is
 * free of side effects: it tests the major versions, then the age of the system, then the build
 * order, and gives the code of the first test that fails. CheckUpgradeVersion wraps it, logging
 * the outcome, storing advice for the user when the system is too old, and writing the upgrade
 * line to the update log when all tests pass.
 */
#include <cstdio>

#include "updater/base/log.h"
#include "updater/base/version.h"
#include "updater/updater.h"

namespace {

constexpr int kMinimumMajor = 2;  // majors of 1 or less predate every upgrade path
constexpr std::size_t kUpgradeLineSize = 1024;

// Systems up to this build cannot be upgraded in place directly; which release they must
// install first depends on where they stand.
constexpr int kTooOldLastBuild = 7320;

struct TooOldStep {
    int lastVersion;  // combined version, inclusive
    int lastBuild;    // inclusive
    const char *advice;
};

// Larger builds have returned before the table is read, so this limit covers every build that gets
// there.
constexpr int kAnyBuild = kTooOldLastBuild;
constexpr int kAnyVersion = 0x7fffffff;

// Checked in order; the first row that covers the system gives the advice.
constexpr TooOldStep kTooOldSteps[] = {
    {200, kAnyBuild, "Please upgrade to OVX 2.1 first."},
    {402, kAnyBuild, "Please upgrade to OVX 4.3 first."},
    {499, kAnyBuild, "Please upgrade to OVX 5.0 first."},
    {kAnyVersion, 5564, "Please upgrade to OVX 5.2-5565 first."},
    {kAnyVersion, kTooOldLastBuild, "Please upgrade to OVX 6.0-7321 first."},
};

}  // namespace

// 4.2 gives 4 * 100 + 2 = 402, the form of the table's lastVersion. The remainder keeps a large
// minor from carrying into the major.
int UPDTCombinedVersion(int major, int minor) {
    constexpr int kMinorBase = 100;
    return major * kMinorBase + minor % kMinorBase;
}

const char *UPDTTooOldAdvice(const SystemVersionInfo &system, int networkInstall) {
    // A network install replaces the whole system, so no intermediate release is needed.
    if (networkInstall != 0 || system.build > kTooOldLastBuild) {
        return nullptr;
    }
    // Both limits must hold. Version 500 with build 5000 passes over the first three rows, whose
    // versions end at 499, and stops at the fourth; with build 6000 it goes on to the last.
    for (const TooOldStep &step : kTooOldSteps) {
        if (system.version <= step.lastVersion && system.build <= step.lastBuild) {
            return step.advice;
        }
    }
    return nullptr;
}

// A lower build is refused whatever the flags say. Either flag only lets an equal build through:
// 7321 over 7321 passes with one of them set and fails with none.
bool UPDTBuildOrderAllowed(int systemBuild, int patchBuild, int networkInstall, int allowEqual) {
    if (networkInstall != 0 || allowEqual != 0) {
        return patchBuild >= systemBuild;
    }
    return patchBuild > systemBuild;
}

void UPDTFormatUpgradeLine(const SystemVersionInfo &system, const PatchVersionInfo &patch,
                           char *buffer, std::size_t size) {
    // Without a product version the system is described by its numeric fields; the release has no
    // such fallback. A line longer than the buffer is cut.
    if (system.productVersion[0] != '\0') {
        snprintf(buffer, size, "Upgrade from version %s.%d to version %s.%d", system.productVersion,
                 system.build, patch.productVersion, patch.build);
    } else {
        snprintf(buffer, size, "Upgrade from version %d.%d.%d.%d to version %s.%d", system.major,
                 system.minor, system.buildPhase, system.build, patch.productVersion, patch.build);
    }
}

// Gives 0 when the upgrade may go on. *advice is non-null only together with UPDT_ERR_TOO_OLD and
// points to constant text, so it needs no freeing.
int UPDTUpgradeGateCode(const SystemVersionInfo &system, const PatchVersionInfo &patch,
                        int networkInstall, int allowEqual, const char **advice) {
    *advice = nullptr;
    // Tested first, so a system of major 1 gets this code and no advice, though its build may be
    // old as well.
    if (system.major < kMinimumMajor || patch.major < kMinimumMajor) {
        return UPDT_ERR_MAJOR_VERSION;
    }
    if ((*advice = UPDTTooOldAdvice(system, networkInstall)) != nullptr) {
        return UPDT_ERR_TOO_OLD;
    }
    return UPDTBuildOrderAllowed(system.build, patch.build, networkInstall, allowEqual)
               ? 0
               : UPDT_ERR_BUILD_ORDER;
}

// Returns 0 or -1. *code is set only when a test refuses the upgrade; on success and on bad
// parameters it keeps the caller's value, so the return value must be looked at first.
int CheckUpgradeVersion(const SystemVersionInfo *system, const PatchVersionInfo *patch,
                        int networkInstall, int allowEqual, int *code) {
    if (system == nullptr || patch == nullptr || code == nullptr) {
        UPDT_LOG_ERR("bad parameters");
        return -1;
    }
    const char *advice = nullptr;
    const int verdict = UPDTUpgradeGateCode(*system, *patch, networkInstall, allowEqual, &advice);
    if (verdict == UPDT_ERR_MAJOR_VERSION) {
        UPDT_LOG_ERR("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        *code = verdict;
        return -1;
    }
    if (verdict == UPDT_ERR_TOO_OLD) {
        UPDT_LOG_ERR("orgOVXVersion=%d", system->version);
        UPDTWriteMessage(advice);
        *code = verdict;
        return -1;
    }
    // Logged before the verdict is looked at, so both builds are on record for an accepted upgrade
    // too.
    UPDT_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", system->build, patch->build);
    if (verdict != 0) {
        *code = verdict;
        return -1;
    }
    char line[kUpgradeLineSize];
    UPDTFormatUpgradeLine(*system, *patch, line, sizeof line);
    UPDTWriteLog(line);
    return 0;
}
