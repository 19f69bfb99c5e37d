// The soft checks of the precheck run: every finding is told to the user, who may still go on.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/path_exists.h"
#include "updater/base/version.h"
#include "updater/checks/prechecks.h"
#include "updater/checks/vm_cluster.h"
#include "updater/checks/volume_room.h"
#include "updater/updater.h"

namespace prechecks {

namespace {

constexpr int kPackageListCapacity = 1024;
constexpr std::size_t kListItemSize = 1024;
constexpr std::size_t kJoinedListSize = 2048;
constexpr std::size_t kLeadingNoteSize = 1024;
constexpr std::size_t kTextSize = 1024;

struct Package {
    const char *id;
    const char *name;  // as the user knows it
};
// Installed and enabled, these stop working after the upgrade.
constexpr Package kIncompatiblePackages[] = {{"MarvelCrate", "MarvelCrate"},
                                             {"yNimbus", "yNimbus"}};
// The new release has never supported these.
constexpr Package kNeverSupportedPackages[] = {
    {"Switchboard", "Switchboard"}, {"TrafficSplit", "TrafficSplit"},
    {"EpochSave", "Epoch Save"},    {"FarDiskVault", "FarDisk Vault"},
    {"GateWarden", "Gate Warden"},
};
constexpr char kPackageEnabledPath[] = "/var/packages/%s/enabled";
constexpr std::size_t kPackagePathSize = 256;
// The verdict's reason is HTML: list items here, "<br>" between the messages.
constexpr char kListItem[] = "<li style=\"list-style-position: inside;\">%s</li>";

constexpr char kFunctionName[] = "CheckPackageSizeFullVolume";
// As a 64-bit factor it makes the product at least 64 bits wide, so a large package size does not
// overflow an int.
constexpr std::int64_t kVolumeNeedFactor = 2;

constexpr char kPapyrInfo[] = "/var/packages/SheetPad/INFO";
constexpr char kCloudSyncInfo[] = "/var/packages/SyncDepot/INFO";
constexpr std::size_t kPapyrVersionSize = 32;
constexpr int kPapyrTokenCapacity = 512;
// Highest major version that still brings the update message; 3 and above need none.
constexpr long kLastPapyrToReplace = 2;

// Result of VMClusterPreSoftCheck. It is a different code from the hard check's 1, which means
// that the cluster is not healthy.
constexpr int kVmClusterWillBeIncompatible = 1;

// For memory from strdup, which must be released with free and not delete.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// Lists the display names of the table's packages that are enabled here.
void ListEnabled(const Package *table, std::size_t count, TLIBSzList **list) {
    for (std::size_t i = 0; i < count; ++i) {
        char path[kPackagePathSize];
        snprintf(path, sizeof path, kPackageEnabledPath, table[i].id);
        if (!UPDTPathExists(path)) {
            continue;
        }
        char item[kListItemSize];
        snprintf(item, sizeof item, kListItem, table[i].name);
        if (TLIBCSzListAppend(list, item) < 0) {
            UPDT_LOG_ERR("Failed to append %s to list", item);
        }
    }
}

// Leaves message empty when both lists are empty, which RunSoftChecks relies on to tell that there
// is nothing to report. Otherwise each list that has entries gives its introduction, its items and
// a line break, the incompatible packages first.
void PackageMessage(const Texts &texts, const TLIBSzList *incompatible,
                    const TLIBSzList *neverSupported, char *message, std::size_t size) {
    message[0] = '\0';
    if (incompatible->count == 0 && neverSupported->count == 0) {
        return;
    }
    char incompatibleText[kTextSize];
    char neverSupportedText[kTextSize];
    texts.Read("incompatible_desc", incompatibleText, sizeof incompatibleText);
    texts.Read("never_support_desc", neverSupportedText, sizeof neverSupportedText);
    // Zeroed so that a failed dump still leaves a string to print. The branches below go by the
    // lists' counts, so the user then gets the introduction without its items.
    char incompatibleItems[kJoinedListSize] = {};
    char neverSupportedItems[kJoinedListSize] = {};
    // No separator is needed, since every item already carries its own list tags.
    if (TLIBCSzListDump2Str(incompatible, "", incompatibleItems, sizeof incompatibleItems) < 0) {
        UPDT_LOG_ERR("Failed to dump incompatible list to string");
    }
    if (TLIBCSzListDump2Str(neverSupported, "", neverSupportedItems, sizeof neverSupportedItems) <
        0) {
        UPDT_LOG_ERR("Failed to dump never_support list to string");
    }
    if (incompatible->count != 0 && neverSupported->count != 0) {
        FormatCut(message, size, "%s%s<br>%s%s<br>", incompatibleText, incompatibleItems,
                  neverSupportedText, neverSupportedItems);
    } else if (incompatible->count != 0) {
        FormatCut(message, size, "%s%s<br>", incompatibleText, incompatibleItems);
    } else {
        FormatCut(message, size, "%s%s<br>", neverSupportedText, neverSupportedItems);
    }
}

}  // namespace

// 0 when an internal volume can take the release's packages (or there is no internal volume),
// -1 when none can.
int CheckPackageSizeFullVolume(const PatchVersionInfo &patch) {
    // Asks for twice the extracted size: packages of 300 MiB need a volume with 600 MiB.
    int room = FindInternalVolumeRoom(kFunctionName, kVolumeNeedFactor * patch.packageExtractSize);
    if (room == kVolumeRoomNone) {
        UPDT_LOG_ERR("%s, err=%d", kFunctionName, -1);
    }
    // Every result but kVolumeRoomFound becomes -1, and the caller turns that into the volume
    // message.
    return room == kVolumeRoomFound ? 0 : -1;
}

namespace {

// The Papyr message: versions 1 and 2 of the package must be updated before the upgrade.
void PapyrMessage(const Texts &texts, char *message, std::size_t size) {
    message[0] = '\0';
    if (!UPDTPathExists(kPapyrInfo)) {
        return;
    }
    char version[kPapyrVersionSize] = {};
    if (TLIBCFileGetKeyValue(kPapyrInfo, "version", version, sizeof version, 0) <= 0) {
        UPDT_LOG_ERR("Failed to get Papyr version [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    kelo::UniqueSzList tokens(TLIBCSzListAlloc(kPapyrTokenCapacity));
    if (!tokens) {
        UPDT_LOG_ERR("Failed to allocate memory [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    if (TLIBCStrTok(version, ".", tokens.address()) < 0) {
        UPDT_LOG_ERR("Failed to get Papyr token from %s. [0x%04X %s:%d]", version, UPDT_ERR_STATE);
        return;
    }
    const char *major = tokens->count > 0 ? TLIBCSzListGet(tokens.get(), 0) : nullptr;
    if (major == nullptr) {
        UPDT_LOG_ERR("Failed to get Papyr version from %s", version);
        return;
    }
    long number = strtol(major, nullptr, 10);
    if (number == 0 || number > kLastPapyrToReplace) {
        return;
    }
    char text[kTextSize];
    texts.Read(
        UPDTPathExists(kCloudSyncInfo) ? "update_to_papyr3_and_replace_cloud" : "update_to_papyr3",
        text, sizeof text);
    FormatCut(message, size, "%s<br>", text);
}

// Outside a cluster, or when the check returns an unexpected code, message stays empty and the run
// goes on.
void VmClusterMessage(const Texts &texts, char *message, std::size_t size) {
    message[0] = '\0';
    if (!IsVMClusterMember()) {
        return;
    }
    int result = VMClusterPreSoftCheck();
    if (result == kVmClusterWillBeIncompatible) {
        char text[kTextSize];
        texts.Read("vmm_will_enter_incompatible_after_update_desc", text, sizeof text);
        FormatCut(message, size, "%s<br>", text);
    } else if (result != 0) {
        UPDT_LOG_ERR("VMM precheck softcheck error: [%d].", result);
    }
}

}  // namespace

// Gathers all findings before it reports, unlike the hard checks. A failure to allocate or to read
// the release's version record returns kRefused before any key is written, so the caller then
// finds no verdict from this run.
int RunSoftChecks(const Texts &texts, const char *upgradeDir) {
    kelo::UniqueSzList incompatible(TLIBCSzListAlloc(kPackageListCapacity));
    kelo::UniqueSzList neverSupported(TLIBCSzListAlloc(kPackageListCapacity));
    if (!incompatible || !neverSupported) {
        UPDT_LOG_ERR("Failed to allocate list");
        UPDT_LOG_ERR("soft check failed");
        return kRefused;
    }
    ListEnabled(kIncompatiblePackages, std::size(kIncompatiblePackages), incompatible.address());
    ListEnabled(kNeverSupportedPackages, std::size(kNeverSupportedPackages),
                neverSupported.address());
    char packageMessage[kLongMessageSize];
    PackageMessage(texts, incompatible.get(), neverSupported.get(), packageMessage,
                   sizeof packageMessage);

    // The version reader gets a private copy rather than the caller's path, which points into the
    // buffer that RunPreUpdateChecks gave to dirname.
    std::unique_ptr<char, FreeDeleter> directory(strdup(upgradeDir));
    if (!directory) {
        UPDT_LOG_ERR("Failed to strdup, err=%m");
        UPDT_LOG_ERR("soft check failed");
        return kRefused;
    }
    PatchVersionInfo patch{};
    int code = 0;
    if (GetPatchVersionInfo(directory.get(), &patch, &code) != 0) {
        UPDT_LOG_ERR("Failed to get patch info, errorNum = %d", code);
        UPDT_LOG_ERR("soft check failed");
        return kRefused;
    }

    // Starts empty because it is filled only when room is lacking; the two buffers after it are
    // cleared by the functions that fill them.
    char volumeMessage[kShortMessageSize] = {};
    if (CheckPackageSizeFullVolume(patch) != 0) {
        char text[kTextSize];
        texts.Read("full_volume_desc", text, sizeof text);
        FormatCut(volumeMessage, sizeof volumeMessage, "%s<br>", text);
    }
    char papyrMessage[kShortMessageSize];
    PapyrMessage(texts, papyrMessage, sizeof papyrMessage);
    char vmMessage[kShortMessageSize];
    VmClusterMessage(texts, vmMessage, sizeof vmMessage);

    char reason[kLongMessageSize] = {};
    // The joined text fits: the package message is at most 2 * (1023 + 2047 + 4) = 6148 characters
    // and the other three at most 511 each, 7681 in all against 8191. Enlarging one of the buffers
    // means checking this sum again.
    FormatCut(reason, sizeof reason, "%s%s%s%s", packageMessage, volumeMessage, papyrMessage,
              vmMessage);
    char leadingNote[kLeadingNoteSize];
    texts.Read("must_read_description_short", leadingNote, sizeof leadingNote);
    // The three keys are written even when there is nothing to tell; the reason is then an empty
    // string.
    SetVerdictKey(kKeyLeadingNote, leadingNote);
    // "yes" is what separates a soft finding from a hard block, since both return kRefused.
    SetVerdictKey(kKeyCanContinue, "yes");
    SetVerdictKey(kKeyReason, reason);
    // Each message is empty unless it has something to say, so an empty joined text means that no
    // check found anything.
    if (reason[0] == '\0') {
        return kPassed;
    }
    UPDT_LOG_ERR("Inform user or block update flow");
    return kRefused;
}

}  // namespace prechecks
