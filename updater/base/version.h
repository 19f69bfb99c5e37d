// Identity of the installed system and of a release, and the upgrade gate that decides
// whether the release may replace the system.
#ifndef UPDATER_VERSION_H
#define UPDATER_VERSION_H

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kVersionUniqueSize = 129;
inline constexpr std::size_t kProductVersionSize = 33;
inline constexpr std::size_t kOsNameSize = 9;

// Below a root directory ("/" or "/tmpRoot"); joined with "%s/%s", so "/" gives
// "//etc.defaults/VERSION".
inline constexpr const char kSystemVersionFile[] = "etc.defaults/VERSION";
inline constexpr const char kSystemInfoFile[] = "etc.defaults/keloinfo.conf";
// In the release directory.
inline constexpr const char kPatchVersionFile[] = "VERSION";

// The installed system.
struct SystemVersionInfo {
    int major;
    int minor;
    int version;  // major * 100 + minor % 100
    int build;
    int buildPhase;                            // 0 when the phase is not a number
    char productVersion[kProductVersionSize];  // may be empty
    char unique[kVersionUniqueSize];
    char osName[kOsNameSize];  // "OVX" when the system does not say
};

// The release to be installed. Extract sizes are in KB.
struct PatchVersionInfo {
    char unique[kVersionUniqueSize];
    char productVersion[kProductVersionSize];  // may be empty
    int major;
    int minor;
    int buildPhase;
    int build;
    int version;  // major * 100 + minor % 100
    std::int64_t extractSize;
    std::int64_t packageExtractSize;
    std::int64_t indexDbExtractSize;
    std::int64_t hdPackImgExtractSize;
};

// Each returns 0, or -1 with *code set to an update error code (left alone when an argument
// is missing).
[[nodiscard]] int GetSystemVersionInfo(const char *root, SystemVersionInfo *info, int *code);
[[nodiscard]] int GetPatchVersionInfo(const char *directory, PatchVersionInfo *info, int *code);
// 0 when the release may be installed over the system; -1 when refused. A release refused
// as too old leaves its advice in the message file; a passed gate writes an update log line.
[[nodiscard]] int CheckUpgradeVersion(const SystemVersionInfo *system,
                                      const PatchVersionInfo *patch, int networkInstall,
                                      int allowEqual, int *code);

// ---- The gate's decisions, free of side effects --------------------------------------------

// major * 100 + (minor remainder 100).
int UPDTCombinedVersion(int major, int minor);
// The release to install first when the system is too old for a direct upgrade, as the text
// for the message file; null when the system is recent enough or in a network install.
const char *UPDTTooOldAdvice(const SystemVersionInfo &system, int networkInstall);
// Whether the release's build may follow the system's: equal builds only in a network install
// or when allowEqual is set.
bool UPDTBuildOrderAllowed(int systemBuild, int patchBuild, int networkInstall, int allowEqual);
// The gate's verdict: 0, or the code CheckUpgradeVersion refuses with (*advice then the text
// of a too-old refusal, else null).
int UPDTUpgradeGateCode(const SystemVersionInfo &system, const PatchVersionInfo &patch,
                        int networkInstall, int allowEqual, const char **advice);
// The update log text of a passed gate, cut to size.
void UPDTFormatUpgradeLine(const SystemVersionInfo &system, const PatchVersionInfo &patch,
                           char *buffer, std::size_t size);

#endif
