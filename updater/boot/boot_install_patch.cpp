#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/base/scratch_dir.h"
#include "updater/base/version.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"
#include "updater/updater.h"

namespace {

constexpr const char kScratchListName[] = "checksum.kelo.tmp";
constexpr const char kSyncCommand[] = "/bin/sync";
constexpr const char kEmmcBootKey[] = "support_emmc_boot";

// The partition's list is copied from the scratch list: made afresh by this run in its own
// directory, where nobody else can plant the name.
bool CreateScratchList(const std::string &path) {
    kelo::UniqueFd fd(UPDTCreateFresh(path.c_str(), 0600));
    return static_cast<bool>(fd) && fd.close() == 0;
}

// A file of the partition and where its new content comes from.
struct Replacement {
    std::string from;
    const char *part;
};

std::string OnPartition(const char *part) {
    return std::string(kBootMountPoint) + "/" + part;
}

bool NoRoom(int err) {
    return err == ENOSPC || err == EDQUOT;
}

std::vector<std::string> Targets(const std::vector<Replacement> &replacements) {
    std::vector<std::string> targets;
    for (const Replacement &r : replacements) {
        targets.push_back(OnPartition(r.part));
    }
    return targets;
}

void RemoveTemporaries(const std::vector<Replacement> &replacements) {
    for (const Replacement &r : replacements) {
        unlink(UPDTTemporaryName(kBootMountPoint, r.part).c_str());
    }
}

bool Rename(const Replacement &r) {
    std::string temp = UPDTTemporaryName(kBootMountPoint, r.part);
    if (rename(temp.c_str(), OnPartition(r.part).c_str()) != 0) {
        UPDT_LOG_ERR("fail to install patch. rename %s [%m]", temp.c_str());
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// One file through its temporary name; where even that one copy finds no room, in place
// (the backup of the old file is on the disk by now).
bool ReplaceOne(const Replacement &r) {
    bool inPlace = false;
    int err = UPDTReplaceFile(r.from, OnPartition(r.part), &inPlace);
    if (inPlace) {
        UPDT_LOG_ERR("no room on %s for a second copy of %s: written in place", kBootMountPoint,
                     r.part);
    }
    if (err != 0) {
        UPDT_LOG_ERR("fail to install patch. copy %s to %s: %s", r.from.c_str(),
                     OnPartition(r.part).c_str(), strerror(err));
        return false;
    }
    return true;
}

bool Remove(const PatchInfo &row) {
    UPDT_LOG_ERR("file [%s/%s] is being removed", kBootMountPoint, row.file);
    if (unlink(OnPartition(row.part).c_str()) != 0 && errno != ENOENT) {
        UPDT_LOG_ERR("fail to install patch. remove %s [%m]", OnPartition(row.part).c_str());
        return false;
    }
    UPDT_LOG_ERR("file [%s/%s] process done.", kBootMountPoint, row.part);
    return true;
}

// Every new file goes to the disk under its temporary name first, then the names are
// switched one after the other and the checksum list (the last replacement) goes last: the
// partition holds a mixed set only for the few renames, and never a half-written file. A
// partition without room for all the copies at once takes them one at a time.
int InstallReplacements(const std::vector<Replacement> &replacements,
                        const std::vector<const PatchInfo *> &removals) {
    RemoveTemporaries(replacements);  // an interrupted run's, which nothing else would take
    bool allAtOnce = true;
    for (const Replacement &r : replacements) {
        int err = UPDTCopyToTemporary(r.from, UPDTTemporaryName(kBootMountPoint, r.part),
                                      OnPartition(r.part));
        if (NoRoom(err)) {
            UPDT_LOG_ERR("no room on %s for all new files at once: one at a time", kBootMountPoint);
            RemoveTemporaries(replacements);
            allAtOnce = false;
            break;
        }
        if (err != 0) {
            UPDT_LOG_ERR("fail to install patch. copy %s to %s: %s", r.from.c_str(),
                         UPDTTemporaryName(kBootMountPoint, r.part).c_str(), strerror(err));
            RemoveTemporaries(replacements);
            return -1;
        }
    }
    const bool listLast =
        !replacements.empty() && strcmp(replacements.back().part, kChecksumListName) == 0;
    const std::size_t images = replacements.size() - (listLast ? 1 : 0);
    for (std::size_t i = 0; i < images; ++i) {
        if (!(allAtOnce ? Rename(replacements[i]) : ReplaceOne(replacements[i]))) {
            RemoveTemporaries(replacements);
            return -1;
        }
        UPDT_LOG_ERR("file [%s/%s] process done.", kBootMountPoint, replacements[i].part);
    }
    for (const PatchInfo *row : removals) {
        if (!Remove(*row)) {
            RemoveTemporaries(replacements);
            return -1;
        }
    }
    if (listLast) {
        if (!(allAtOnce ? Rename(replacements.back()) : ReplaceOne(replacements.back()))) {
            return -1;
        }
        UPDT_LOG_ERR("checksum file updated by [%s]", OnPartition(kChecksumListName).c_str());
    }
    if (int err = UPDTSyncRenames(kBootMountPoint, Targets(replacements)); err != 0) {
        UPDT_LOG_ERR("Cmd [sync %s] fail: %s", kBootMountPoint, strerror(err));
        return -1;
    }
    if (int rc = UPDTExecute(kSyncCommand); rc != 0) {
        UPDT_LOG_ERR("Cmd [%s] fail, ret = %d", kSyncCommand, rc);
        return -1;
    }
    return 0;
}

}  // namespace

bool UPDTIsRemovalRow(const PatchInfo &row) {
    return strcmp(row.file, "updater") == 0 || strcmp(row.file, "VERSION") == 0 ||
           (strcmp(row.file, "hda1.tgz") == 0 && !TLIBCConfKeyIsYes(kEmmcBootKey));
}

int KELOBootInstallPatch(PatchInfo *table, int count, int keepList) {
    if (table == nullptr) {
        return -1;
    }
    SystemVersionInfo system{};
    PatchVersionInfo patch{};
    int code = 0;
    if (GetSystemVersionInfo("/", &system, &code) != 0) {
        UPDT_LOG_ERR("Failed to get sys (/) info");
        return code;
    }
    if (GetPatchVersionInfo(UPDTUpdaterDir, &patch, &code) != 0) {
        UPDT_LOG_ERR("Failed to get patch (%s) info", UPDTUpdaterDir);
        return code;
    }

    // Removed on every way out; a small update keeps the partition's list and needs none.
    const std::string scratchList = keepList ? "" : UPDTScratchPath(kScratchListName);
    kelo::ScopedUnlink scratch;
    if (!keepList) {
        if (scratchList.empty()) {
            return -1;  // logged
        }
        if (!CreateScratchList(scratchList)) {
            UPDT_LOG_ERR("Failed to create %s [%m]", scratchList.c_str());
            return -1;
        }
        scratch.reset(scratchList.c_str());
    }

    // The release's lines for the files it brings, in table order.
    std::vector<const PatchInfo *> copies;
    std::vector<const PatchInfo *> removals;
    for (int i = 0; i < count; ++i) {
        const PatchInfo &row = table[i];
        if (row.fneedupdate != 1 || strcmp(row.part, kChecksumListName) == 0) {
            continue;
        }
        if (UPDTIsRemovalRow(row)) {
            removals.push_back(&row);
            continue;
        }
        copies.push_back(&row);
        if (!keepList) {
            // The line-taking rule: every line that holds the name, ignoring case; the name is
            // never an option nor a pattern.
            std::vector<std::string> grep = {"/bin/grep", "-i",     "-F",
                                             "--",        row.part, kChecksumListName};
            CommandOutput append{OutputRedirect::Append, scratchList};
            std::string text = UPDTCommandText(grep, append);
            if (UPDTRunCommand(grep, append, CommandLog::None) != 0) {
                UPDT_LOG_ERR("Fail to get checksum. [%s]", text.c_str());
                return -1;
            }
            UPDT_LOG_ERR("checksum generated by [%s]", text.c_str());
        }
    }
    std::vector<Replacement> replacements;
    for (const PatchInfo *row : copies) {
        // Written under the partition name: the release's "vender" becomes "vendor", the
        // name its checksum line, backup, restore and verification all use. The release's
        // checksum.kelo therefore holds a "vendor" line for it (besides the "vender" line
        // the recovery copy takes, as for every patch file).
        UPDT_LOG_ERR("file [%s] is being copied to [%s]", row->file, kBootMountPoint);
        replacements.push_back({row->file, row->part});
    }
    if (!keepList) {
        replacements.push_back({scratchList, kChecksumListName});
    }
    return InstallReplacements(replacements, removals);
}
