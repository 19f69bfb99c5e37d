#include "updater/boot/record_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"
#include "updater/updater.h"

namespace {

constexpr char kLoaderDirName[] = "EFI/boot/";

std::string OnMedium(const std::string &part) {
    return std::string(kBootMountPoint) + "/" + part;
}

std::string DirOf(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

std::string NameOf(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// A file's temporary name beside it, as the install and the restore write it.
std::string TemporaryOf(const std::string &path) {
    return UPDTTemporaryName(DirOf(path), NameOf(path));
}

bool Same(const RecordFile &a, const RecordFile &b) {
    return a.state == b.state && a.size == b.size && a.digest == b.digest;
}

RecordRow *RowFor(UpdateRecord *record, const std::string &medium, const std::string &part) {
    for (RecordRow &row : record->rows) {
        if (row.medium == medium && row.part == part) {
            return &row;
        }
    }
    record->rows.push_back({medium, part, {}, {}});
    return &record->rows.back();
}

// The directories from below base down to dir, made one by one where missing: 0 or an
// errno. Nothing at a name that is not root's own directory is followed or replaced: it goes
// aside first.
int MakeDirsBelow(const std::string &base, const std::string &dir) {
    if (!UPDTMoveAsidePlantedBelow(base, dir)) {
        return EEXIST;
    }
    for (std::size_t at = base.size(); at != std::string::npos && at < dir.size();) {
        at = dir.find('/', at + 1);
        std::string step = dir.substr(0, at);
        struct stat st {};
        if (lstat(step.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return ENOTDIR;
            }
        } else if (mkdir(step.c_str(), 0755) != 0) {
            return errno;
        }
    }
    return 0;
}

// Syncs the directories from dir up to the volume's own.
int SyncDirsUpTo(const std::string &dir) {
    const std::string volume = std::string(UPDTVolumePath);
    for (std::string at = dir; at.size() >= volume.size(); at = DirOf(at)) {
        if (int err = UPDTSyncDirectory(at); err != 0) {
            return err;
        }
        if (at == volume) {
            break;
        }
    }
    return 0;
}

// What the install writes for a row: the release's file, or nothing for a removal. The
// partition's list is the install's own making: the verification speaks for it.
bool DescribeNext(const PatchInfo &row, RecordFile *next) {
    if (strcmp(row.part, kChecksumListName) == 0) {
        *next = {};
        return true;
    }
    if (UPDTIsRemovalRow(row)) {
        *next = {RecordFile::State::Absent, 0, {}};
        return true;
    }
    std::optional<RecordFile> file = UPDTDescribeFile(row.file);
    if (!file || file->state != RecordFile::State::Present) {
        UPDT_LOG_ERR("fail to describe %s for the update record", row.file);
        return false;
    }
    *next = *file;
    return true;
}

int DescribeNextRows(const PatchInfo *table, int count, UpdateRecord *record) {
    for (RecordRow &row : record->rows) {
        if (row.medium == kBootMedium) {
            row.next = {};
        }
    }
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1 &&
            !DescribeNext(table[i], &RowFor(record, kBootMedium, table[i].part)->next)) {
            return -1;
        }
    }
    return 0;
}

// What the backup directory holds for a row that was just backed up: its copy, or nothing
// when the medium did not hold the file.
bool DescribeBackedUp(RecordRow *row) {
    std::optional<RecordFile> file = UPDTDescribeFile(UPDTBackupPathOf(*row));
    if (!file) {
        UPDT_LOG_ERR("fail to describe the backup of %s for the update record", row->part.c_str());
        return false;
    }
    row->old = *file;
    return true;
}

// Backs up one row from the mounted medium into the backup directory, under a temporary
// name until the whole copy is on the disk, as the backup of the boot partition does.
bool BackUpRow(const RecordRow &row) {
    std::optional<RecordFile> present = UPDTDescribeFile(OnMedium(row.part));
    if (!present) {
        return false;
    }
    std::string backup = UPDTBackupPathOf(row);
    if (int err = MakeDirsBelow(UPDTVolumePath, DirOf(backup)); err != 0) {
        UPDT_LOG_ERR("fail to create %s: %s", DirOf(backup).c_str(), strerror(err));
        return false;
    }
    if (!UPDTMoveAsidePlanted(backup, OwnKind::File) ||
        (unlink(backup.c_str()) != 0 && errno != ENOENT)) {
        return false;
    }
    if (present->state == RecordFile::State::Absent) {
        return true;
    }
    std::string temp = TemporaryOf(backup);
    int err = UPDTCopyToTemporary(OnMedium(row.part), temp, backup);
    if (err == 0 && rename(temp.c_str(), backup.c_str()) != 0) {
        err = errno;
        unlink(temp.c_str());
    }
    if (err != 0) {
        UPDT_LOG_ERR("fail to backup images. copy %s to %s: %s", OnMedium(row.part).c_str(),
                     backup.c_str(), strerror(err));
        return false;
    }
    return true;
}

// Backs up the rows of the medium the record does not hold yet, and makes them durable.
int BackUpMissingRows(UpdateRecord *record, const std::string &medium,
                      const std::set<std::string> &parts) {
    std::set<std::string> dirs;
    for (const std::string &part : parts) {
        RecordRow *row = RowFor(record, medium, part);
        if (row->old.state != RecordFile::State::Untouched) {
            continue;
        }
        if (!BackUpRow(*row) || !DescribeBackedUp(row)) {
            return -1;
        }
        dirs.insert(DirOf(UPDTBackupPathOf(*row)));
    }
    for (const std::string &dir : dirs) {
        if (int err = SyncDirsUpTo(dir); err != 0) {
            UPDT_LOG_ERR("fail to backup images. sync %s: %s", dir.c_str(), strerror(err));
            return -1;
        }
    }
    return 0;
}

// The backup's copy of a row as the record may take it: only root's own file in root's own
// directories below the volume (a link at the backup directory would have a restore take the
// medium's files from wherever it leads).
std::optional<RecordFile> DescribeBackupCopy(const RecordRow &row) {
    const std::string backup = UPDTBackupPathOf(row);
    if (!UPDTIsRootsOwnBelow(UPDTVolumePath, backup, OwnKind::File)) {
        return std::nullopt;
    }
    return UPDTDescribeFile(backup);
}

// Whether every row of the medium that the set (old or next) names is on the medium as named.
bool RowsHold(const UpdateRecord &record, const std::string &medium, const std::string &root,
              RecordFile RecordRow::*set) {
    for (const RecordRow &row : record.rows) {
        if (row.medium != medium || (row.*set).state == RecordFile::State::Untouched) {
            continue;
        }
        std::optional<RecordFile> now = UPDTDescribeFile(root + "/" + row.part);
        if (!now || !Same(*now, row.*set)) {
            return false;
        }
    }
    return true;
}

bool MediumHoldsOld(const UpdateRecord &record, const std::string &medium,
                    const std::string &root) {
    return RowsHold(record, medium, root, &RecordRow::old);
}

bool MediumHoldsNew(const UpdateRecord &record, const std::string &medium,
                    const std::string &root) {
    if (!RowsHold(record, medium, root, &RecordRow::next)) {
        return false;
    }
    if (medium == kFactoryMedium) {
        // The loader and its list are written as a pair: the list speaks for both.
        return CksumCheckDir((root + "/" + kLoaderDirName).c_str()) == 0;
    }
    return !record.listRebuilt || CksumCheckDir(root.c_str()) == 0;
}

}  // namespace

int UPDTRecordBackup(const PatchInfo *table, int count, bool listRebuilt, UpdateRecord *record) {
    std::erase_if(record->rows, [](const RecordRow &row) { return row.medium == kBootMedium; });
    record->step = "boot";
    record->listRebuilt = listRebuilt;
    for (int i = 0; i < count; ++i) {
        RecordRow *row = RowFor(record, kBootMedium, table[i].part);
        if (table[i].fneedupdate == 1 && !DescribeBackedUp(row)) {
            return -1;
        }
    }
    return DescribeNextRows(table, count, record);
}

int UPDTExtendRecord(const PatchInfo *table, int count, bool listRebuilt, UpdateRecord *record) {
    std::set<std::string> parts;
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1) {
            parts.insert(table[i].part);
        }
    }
    if (BackUpMissingRows(record, kBootMedium, parts) != 0) {
        return -1;
    }
    record->step = "boot";
    record->listRebuilt = listRebuilt;
    return DescribeNextRows(table, count, record);
}

int UPDTRecordFactoryBackup(UpdateRecord *record) {
    if (BackUpMissingRows(
            record, kFactoryMedium,
            std::set<std::string>(std::begin(kFactoryParts), std::end(kFactoryParts))) != 0) {
        return -1;
    }
    // The loader's version goes on last, once the loader verified: a partition whose loader
    // verifies but whose version is still the old one was cut short, not updated. The
    // release's version file (in the release directory, the current one) is what it must
    // hold; the loader and its list are judged by the list.
    std::optional<RecordFile> version = UPDTDescribeFile(kFactoryVersionName);
    if (!version) {
        UPDT_LOG_ERR("fail to describe %s for the update record", kFactoryVersionName);
        return -1;
    }
    RowFor(record, kFactoryMedium, kFactoryVersionName)->next =
        version->state == RecordFile::State::Present ? *version : RecordFile{};
    return 0;
}

bool UPDTRecordCovers(const UpdateRecord &record, const std::string &medium) {
    for (const RecordRow &row : record.rows) {
        if (row.medium == medium && row.old.state != RecordFile::State::Untouched) {
            return true;
        }
    }
    return false;
}

PartitionSet UPDTPartitionHolds(const UpdateRecord &record, const std::string &medium,
                                const std::string &root) {
    if (MediumHoldsOld(record, medium, root)) {
        return PartitionSet::Old;
    }
    return MediumHoldsNew(record, medium, root) ? PartitionSet::New : PartitionSet::Neither;
}

bool UPDTBackupHoldsOldSet(const UpdateRecord &record, const std::string &medium) {
    for (const RecordRow &row : record.rows) {
        if (row.medium != medium || row.old.state != RecordFile::State::Present) {
            continue;
        }
        std::optional<RecordFile> copy = DescribeBackupCopy(row);
        if (!copy || !Same(*copy, row.old)) {
            UPDT_LOG_ERR("the backup %s is not the one the update record describes",
                         UPDTBackupPathOf(row).c_str());
            return false;
        }
    }
    return true;
}

void UPDTRemoveTemporaries(const UpdateRecord &record, const std::string &medium) {
    bool removed = false;
    for (const RecordRow &row : record.rows) {
        if (row.medium == medium) {
            removed = unlink(TemporaryOf(OnMedium(row.part)).c_str()) == 0 || removed;
        }
    }
    if (removed) {
        (void)UPDTSyncDirectory(kBootMountPoint);
    }
}

RecordRestore UPDTRestoreByRecord(const UpdateRecord &record, const std::string &medium) {
    RecordRestore result;
    // The directories written, each with the files renamed into it: made durable together.
    std::map<std::string, std::vector<std::string>> renamedIn = {{kBootMountPoint, {}}};
    UPDTRemoveTemporaries(record, medium);
    // Every row is tried: one that fails does not keep the others from going back.
    for (const RecordRow &row : record.rows) {
        if (row.medium != medium) {
            continue;
        }
        if (row.old.state == RecordFile::State::Untouched) {
            UPDT_LOG_ERR("Skip restoring [%s]", row.part.c_str());
            continue;
        }
        UPDT_LOG_ERR("Restoring [%s]", row.part.c_str());
        std::string backup = UPDTBackupPathOf(row);
        std::string target = OnMedium(row.part);
        renamedIn[DirOf(target)];  // a removal there is synced too
        int rc = 0;
        if (row.old.state == RecordFile::State::Present) {
            // A copy that is not the one the record describes never goes onto the medium.
            std::optional<RecordFile> copy = DescribeBackupCopy(row);
            if (!copy || !Same(*copy, row.old)) {
                UPDT_LOG_ERR("the backup %s is not the one the update record describes",
                             backup.c_str());
                rc = -1;
            } else {
                if (medium == kFactoryMedium) {
                    (void)MakeDirsBelow(kBootMountPoint, DirOf(target));
                }
                bool inPlace = false;
                rc = UPDTReplaceFile(backup, target, &inPlace);
                if (rc == 0) {
                    renamedIn[DirOf(target)].push_back(target);
                }
                if (inPlace) {
                    UPDT_LOG_ERR("no room on %s for a second copy of %s: written in place",
                                 kBootMountPoint, row.part.c_str());
                }
                UPDT_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(),
                             target.c_str(), rc);
            }
            if (rc != 0) {
                ++result.lostBackups;
            }
        } else {
            // The file is new to the medium. One that is not there was never written: the
            // medium is as it was, though the removal is counted as failed.
            rc = unlink(target.c_str());
            UPDT_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), rc);
            if (rc != 0 && errno != ENOENT) {
                ++result.lostBackups;
            }
        }
        if (rc != 0) {
            UPDT_LOG_ERR("Restore [%s] fail, remove it from keloboot", row.part.c_str());
            result.allRestored = false;
        }
    }
    for (auto &[dir, renamed] : renamedIn) {
        if (int err = UPDTSyncRenames(dir, renamed); err != 0 && err != ENOENT) {
            UPDT_LOG_ERR("Restore: sync %s fail: %s", dir.c_str(), strerror(err));
            result.allRestored = false;
            ++result.lostBackups;
        }
    }
    return result;
}
