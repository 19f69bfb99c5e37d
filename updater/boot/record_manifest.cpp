#include "updater/boot/record_manifest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"

namespace {

std::string OnPartition(const std::string &part) {
    return std::string(kBootMountPoint) + "/" + part;
}

std::string InBackup(const std::string &part) {
    return UPDTBootBackupPath() + "/" + part;
}

bool Same(const RecordFile &a, const RecordFile &b) {
    return a.state == b.state && a.size == b.size && a.digest == b.digest;
}

RecordRow *RowFor(UpdateRecord *record, const char *part) {
    for (RecordRow &row : record->rows) {
        if (row.part == part) {
            return &row;
        }
    }
    record->rows.push_back({part, {}, {}});
    return &record->rows.back();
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
        row.next = {};
    }
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1 &&
            !DescribeNext(table[i], &RowFor(record, table[i].part)->next)) {
            return -1;
        }
    }
    return 0;
}

// What the backup directory holds for a row that was just backed up: its copy, or nothing
// when the partition did not hold the file.
bool DescribeBackedUp(const char *part, RecordFile *old) {
    std::optional<RecordFile> file = UPDTDescribeFile(InBackup(part));
    if (!file) {
        UPDT_LOG_ERR("fail to describe the backup of %s for the update record", part);
        return false;
    }
    *old = *file;
    return true;
}

// Backs up one row from the partition into the backup directory, as the backup does.
bool BackUpRow(const char *part) {
    std::optional<RecordFile> present = UPDTDescribeFile(OnPartition(part));
    if (!present) {
        return false;
    }
    std::string backup = InBackup(part);
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    if (present->state == RecordFile::State::Absent) {
        return true;
    }
    std::string temp = UPDTTemporaryName(UPDTBootBackupPath(), part);
    int err = UPDTCopyToTemporary(OnPartition(part), temp, backup);
    if (err == 0 && rename(temp.c_str(), backup.c_str()) != 0) {
        err = errno;
        unlink(temp.c_str());
    }
    if (err != 0) {
        UPDT_LOG_ERR("fail to backup images. copy %s to %s: %s", OnPartition(part).c_str(),
                     backup.c_str(), strerror(err));
        return false;
    }
    return true;
}

bool PartitionHoldsOld(const UpdateRecord &record) {
    for (const RecordRow &row : record.rows) {
        if (row.old.state == RecordFile::State::Untouched) {
            continue;
        }
        std::optional<RecordFile> now = UPDTDescribeFile(OnPartition(row.part));
        if (!now || !Same(*now, row.old)) {
            return false;
        }
    }
    return true;
}

bool PartitionHoldsNew(const UpdateRecord &record) {
    for (const RecordRow &row : record.rows) {
        if (row.next.state == RecordFile::State::Untouched) {
            continue;
        }
        std::optional<RecordFile> now = UPDTDescribeFile(OnPartition(row.part));
        if (!now || !Same(*now, row.next)) {
            return false;
        }
    }
    return !record.listRebuilt || KELOBootVerifyPatch(kBootMountPoint) == 0;
}

}  // namespace

int UPDTRecordBackup(const PatchInfo *table, int count, bool listRebuilt, UpdateRecord *record) {
    *record = UpdateRecord{};
    record->step = "boot";
    record->listRebuilt = listRebuilt;
    for (int i = 0; i < count; ++i) {
        RecordRow row{table[i].part, {}, {}};
        if (table[i].fneedupdate == 1 && !DescribeBackedUp(table[i].part, &row.old)) {
            return -1;
        }
        record->rows.push_back(row);
    }
    return DescribeNextRows(table, count, record);
}

int UPDTExtendRecord(const PatchInfo *table, int count, bool listRebuilt, UpdateRecord *record) {
    bool added = false;
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate != 1) {
            continue;
        }
        RecordRow *row = RowFor(record, table[i].part);
        if (row->old.state != RecordFile::State::Untouched) {
            continue;
        }
        if (!BackUpRow(table[i].part) || !DescribeBackedUp(table[i].part, &row->old)) {
            return -1;
        }
        added = true;
    }
    if (added) {
        if (int err = UPDTSyncDirectory(UPDTBootBackupPath()); err != 0) {
            UPDT_LOG_ERR("fail to backup images. sync %s: %s", UPDTBootBackupPath().c_str(),
                         strerror(err));
            return -1;
        }
    }
    record->step = "boot";
    record->listRebuilt = listRebuilt;
    return DescribeNextRows(table, count, record);
}

PartitionSet UPDTPartitionHolds(const UpdateRecord &record) {
    if (PartitionHoldsOld(record)) {
        return PartitionSet::Old;
    }
    return PartitionHoldsNew(record) ? PartitionSet::New : PartitionSet::Neither;
}

bool UPDTBackupHoldsOldSet(const UpdateRecord &record) {
    for (const RecordRow &row : record.rows) {
        if (row.old.state != RecordFile::State::Present) {
            continue;
        }
        std::optional<RecordFile> copy = UPDTDescribeFile(InBackup(row.part));
        if (!copy || !Same(*copy, row.old)) {
            UPDT_LOG_ERR("the backup of %s in %s is not the one the update record describes",
                         row.part.c_str(), UPDTBootBackupPath().c_str());
            return false;
        }
    }
    return true;
}

RecordRestore UPDTRestoreByRecord(const UpdateRecord &record) {
    RecordRestore result;
    std::vector<std::string> restored;  // made durable with the directory
    for (const RecordRow &row : record.rows) {
        (void)unlink(UPDTTemporaryName(kBootMountPoint, row.part).c_str());
    }
    // Every row is tried: one that fails does not keep the others from going back.
    for (const RecordRow &row : record.rows) {
        if (row.old.state == RecordFile::State::Untouched) {
            UPDT_LOG_ERR("Skip restoring [%s]", row.part.c_str());
            continue;
        }
        UPDT_LOG_ERR("Restoring [%s]", row.part.c_str());
        std::string backup = InBackup(row.part);
        std::string target = OnPartition(row.part);
        int rc = 0;
        if (row.old.state == RecordFile::State::Present) {
            // A copy that is not the one the record describes never goes onto the partition.
            std::optional<RecordFile> copy = UPDTDescribeFile(backup);
            if (!copy || !Same(*copy, row.old)) {
                UPDT_LOG_ERR("the backup %s is not the one the update record describes",
                             backup.c_str());
                rc = -1;
            } else {
                bool inPlace = false;
                rc = UPDTReplaceFile(backup, target, &inPlace);
                if (rc == 0) {
                    restored.push_back(target);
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
            // The file is new to the partition. One that is not there was never written: the
            // partition is as it was, though the removal is counted as failed.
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
    if (int err = UPDTSyncRenames(kBootMountPoint, restored); err != 0) {
        UPDT_LOG_ERR("Restore: sync %s fail: %s", kBootMountPoint, strerror(err));
        result.allRestored = false;
        ++result.lostBackups;
    }
    return result;
}
