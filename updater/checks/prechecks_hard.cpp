// The hard checks of the precheck run: the first one that fails blocks the upgrade, and the
// user cannot go on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/core_support.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/version.h"
#include "updater/checks/prechecks.h"
#include "updater/checks/vm_cluster.h"
#include "updater/updater.h"

namespace prechecks {

namespace {

constexpr int kVmClusterNotHealthy = 1;
constexpr int kVmClusterGuestsRunning = 2;

// Lowest build that may take this release directly. UpgradeStep is asked only about builds below
// it.
constexpr int kDirectUpgradeBuild = 7321;
constexpr std::size_t kTargetSize = 128;
// The release the system must be upgraded to first, by the first row that holds.
struct StepRow {
    // Both limits of a row are inclusive and both must hold, with 0 switching a limit off.
    int maxVersion;  // combined version; 0: any
    int maxBuild;    // 0: any
    const char *target;
};
// Order matters: version 150 satisfies the first three rows and must stop at "2.1". The last row
// has no limits, so it catches every system that the others pass over and has to stay last.
constexpr StepRow kSteps[] = {
    {200, 0, "2.1"}, {402, 0, "4.3"}, {499, 0, "5.0"}, {0, 5564, "5.2-5565"}, {0, 0, "6.0-7321"},
};

// A volume with exactly this much free is still examined; only more than this skips the LUN
// search.
constexpr std::uint64_t kLunVolumeMinFree = 104857600;  // 100 MiB
constexpr std::size_t kLunPathSize = 128;
constexpr std::size_t kVolumePathSize = 32;
constexpr int kSectionListCapacity = 1024;
constexpr const char *kLunConfigs[] = {"%s/@iSCSITrg/iscsi_lun.conf",
                                       "%s/@iSCSI/LUN/iscsi_lun.conf"};

// Last build on which the LDAP service and a running pair block the upgrade; 15017 and later pass.
constexpr int kLdapWithPairBuild = 15016;
constexpr char kLdapService[] = "ldap-server";

constexpr char kPackageTool[] = "/usr/kelo/bin/kelopkg";
constexpr const char *kPairConflictPackages[] = {"ScaleWeave"};

constexpr char kSkipDrCheckMarker[] = "/tmp/.skip_dr_upgrade_check";

// Frees the whole chain from its head, so the volume pointers taken while walking it are valid
// only as long as the owner lives.
struct VolInfoFree {
    void operator()(VolInfo *chain) const { TLIBCVolInfoListFree(chain); }
};

// Blocks with the text of key as a line of its own.
void BlockWithLine(const Texts &texts, const char *key) {
    char text[kShortMessageSize];
    texts.Read(key, text, sizeof text);
    char reason[kShortMessageSize];
    FormatCut(reason, sizeof reason, "%s<br>", text);
    WriteBlocked(reason);
}

int CheckVmCluster(const Texts &texts) {
    if (!IsVMClusterMember()) {
        return kPassed;
    }
    int result = VMClusterPreHardCheck();
    if (result == kVmClusterNotHealthy || result == kVmClusterGuestsRunning) {
        char reason[kLongMessageSize];
        texts.Read("vmm_incompatible_upgrade_suggest", reason, sizeof reason);
        WriteBlocked(reason);
        UPDT_LOG_ERR("vmm related check fail %d.", result);
        return kRefused;
    }
    // A result other than 0, 1 and 2 says nothing certain about the cluster: it is logged and the
    // upgrade is not blocked for it.
    if (result != 0) {
        UPDT_LOG_ERR("Unknown error %d when precheck", result);
    }
    return kPassed;
}

// Takes the target of the first matching row. For example, version 403 fails the limits 200 and
// 402 and gets "5.0" from the 499 row; version 520 with build 5500 fails all three version rows
// and gets "5.2-5565", because 5500 is within 5564.
const char *UpgradeStep(const SystemVersionInfo &system) {
    for (const StepRow &row : kSteps) {
        if ((row.maxVersion == 0 || system.version <= row.maxVersion) &&
            (row.maxBuild == 0 || system.build <= row.maxBuild)) {
            return row.target;
        }
    }
    return kSteps[std::size(kSteps) - 1].target;
}

int CheckVersionHighEnough(const Texts &texts) {
    SystemVersionInfo system{};
    int code = 0;
    // An unreadable version refuses without writing a verdict: RunPreUpdateChecks has already
    // removed the old file, so the caller gets kRefused and no reason.
    if (GetSystemVersionInfo("/", &system, &code) != 0) {
        UPDT_LOG_ERR("Failed to get system info, errorNum = %d", code);
        UPDT_LOG_ERR("Failed to parse version to update");
        return kRefused;
    }
    if (system.build >= kDirectUpgradeBuild) {
        return kPassed;
    }
    UPDT_LOG_ERR("orgOVXVersion=%d", system.version);
    char target[kTargetSize];
    // The value shown to the user is the system's name and the step, such as the name followed by
    // "5.2-5565".
    snprintf(target, sizeof target, "%s %s", system.osName, UpgradeStep(system));
    char reason[kLongMessageSize];
    texts.Format("not_enough_version", target, reason, sizeof reason);
    // A system this old cannot take the release at all: without its text the user is still
    // told where to go first.
    if (reason[0] == '\0') {
        UPDTCopyCut(reason, sizeof reason, target);
    }
    WriteBlocked(reason);
    UPDT_LOG_ERR("Version not enough");
    return kRefused;
}

// Whether the LUN configuration exists and names a LUN (a section of its own).
bool HasLunSection(const char *path, TLIBSzList **sections) {
    if (access(path, F_OK) != 0) {
        return false;
    }
    // The caller uses one list for both configuration paths, so names left by the first must go
    // before the second is read.
    TLIBCSzListClear(*sections);
    // Zero sections and a negative result both count as no LUN here.
    return TLIBCFileEnumSection(path, sections) > 0;
}

// Blocks on the first internal or expansion-unit volume that is both short of space and holds a
// LUN configuration with a section. A nearly full volume without LUNs is passed over here; the
// soft checks deal with room for packages. An empty chain of volumes passes.
int CheckLunVolumeSpace(const Texts &texts) {
    std::unique_ptr<VolInfo, VolInfoFree> volumes(
        TLIBCVolumeMountVolAllEnum(0, TLIB_VOL_LOC_INTERNAL | TLIB_VOL_LOC_EUNIT, 0));
    for (const VolInfo *volume = volumes.get(); volume != nullptr; volume = volume->next) {
        if (volume->availBytes > kLunVolumeMinFree) {
            continue;
        }
        // Allocated only for a volume that is short of space, and released at the end of that
        // volume's turn.
        kelo::UniqueSzList sections(TLIBCSzListAlloc(kSectionListCapacity));
        if (!sections) {
            UPDT_LOG_ERR("Failed to allocate memory for list. [0x%04X %s:%d]", UPDT_ERR_STATE);
            UPDT_LOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
            return kRefused;
        }
        bool holdsLun = false;
        // Either location is enough. Each pattern serves as the snprintf format, so an entry added
        // to kLunConfigs must hold exactly one "%s", for the mount point.
        for (const char *pattern : kLunConfigs) {
            char path[kLunPathSize];
            snprintf(path, sizeof path, pattern, volume->mountPoint);
            if (HasLunSection(path, sections.address())) {
                holdsLun = true;
                break;
            }
        }
        if (!holdsLun) {
            continue;
        }
        UPDT_LOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", volume->mountPoint);
        char root[kVolumePathSize];
        UPDTCopyCut(root, sizeof root, volume->mountPoint);
        char text[kShortMessageSize];
        texts.Read("full_volume_desc", text, sizeof text);
        char reason[kShortMessageSize];
        // The volume follows the text in brackets, for example "[/volume1]", so that the user
        // knows where to make room.
        FormatCut(reason, sizeof reason, "%s<br>[%s]", text, root);
        WriteBlocked(reason);
        UPDT_LOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return kRefused;
    }
    return kPassed;
}

int CheckLdapWithPair(const Texts &texts) {
    if (!TLIBCHAIsRunning()) {
        return kPassed;
    }
    SystemVersionInfo system{};
    int code = 0;
    if (GetSystemVersionInfo("/", &system, &code) != 0) {
        UPDT_LOG_ERR("Failed to get system info, errorNum = %d", code);
        UPDT_LOG_ERR("Failed to check ldap server enable state.");
        return kRefused;
    }
    // The build is compared first, so the service is queried only on builds up to 15016.
    if (system.build > kLdapWithPairBuild || !TLIBCServiceIsEnabled(kLdapService)) {
        return kPassed;
    }
    BlockWithLine(texts, "ldap_with_kha_desc");
    UPDT_LOG_ERR("Failed to check ldap server enable state.");
    return kRefused;
}

// Collects all conflicting packages before blocking, so that one refusal names them all.
int CheckPairConflictPackages(const Texts &texts) {
    if (!TLIBCHAIsRunning()) {
        return kPassed;
    }
    char installed[kShortMessageSize] = {};
    for (const char *id : kPairConflictPackages) {
        // A result of 0 from the tool's "version" command means the package is installed. Any
        // other result, whatever its cause, leaves the package out.
        if (TLIBCExecl(kPackageTool, "version", id, static_cast<char *>(nullptr)) != 0) {
            continue;
        }
        // Appends behind what is already there and offers only the remaining room: after a
        // 10-character name, writing starts at offset 10 with 502 bytes left. The separator goes
        // before every name but the first.
        std::size_t used = strnlen(installed, sizeof installed);
        FormatCut(installed + used, sizeof installed - used, used == 0 ? "%s" : ", %s", id);
    }
    if (installed[0] == '\0') {
        return kPassed;
    }
    char reason[kShortMessageSize];
    // If the text is missing the reason stays empty, and the refusal is written all the same.
    texts.Format("not_supported_pkg_for_kha", installed, reason, sizeof reason);
    WriteBlocked(reason);
    UPDT_LOG_ERR("Failed to check if any conflict pkg exists.");
    return kRefused;
}

int CheckDisasterRecovery(const Texts &texts) {
    // The marker file lifts this block; it is looked for only while disaster recovery is running.
    if (!TLIBCConfSystemDRRunning() || kelo::RootsRegularFileExists(kSkipDrCheckMarker)) {
        return kPassed;
    }
    BlockWithLine(texts, "block_new_ovx_dr_desc");
    UPDT_LOG_ERR("Failed to upgrade due to some reason in VaultDR.");
    return kRefused;
}

}  // namespace

// Stops at the first result that is not kPassed, so the verdict file holds at most one hard reason
// and the order of the list decides which. A check that passes writes nothing to the file, which
// leaves it to RunSoftChecks to fill.
int RunHardChecks(const Texts &texts) {
    using Check = int (*)(const Texts &);
    for (Check check : {CheckVmCluster, CheckVersionHighEnough, CheckLunVolumeSpace,
                        CheckLdapWithPair, CheckPairConflictPackages, CheckDisasterRecovery}) {
        if (int result = check(texts); result != kPassed) {
            return result;
        }
    }
    return kPassed;
}

}  // namespace prechecks
