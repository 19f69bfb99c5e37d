/*
 * Turns an update record into text: what the interrupted run was doing, what its backup holds,
 * what the next run will do with it, and which shell commands put the old boot files back. Each
 * record row names a medium, a part and that part's state before the update, and the functions
 * here work from those rows. RecordSentence joins the step, the holdings and the forecast; the
 * forecast compares the boot partition with the record and asks RecordBackupWhole only when the
 * partition matches neither set. RestoreByRecord builds its commands from the same rows but does
 * not check the backup itself. Nothing here changes a file.
 */
#include "record_explanation.h"

#include <sstream>

#include "updater/boot/boot_images.h"
#include "updater/boot/checksum.h"
#include "updater/boot/durable_copy.h"
#include "updater/boot/record_manifest.h"

namespace explain {

namespace {

// Each phrase has to read on after "says the run was". A step not known here is quoted as the
// record spells it, so the reader still sees it.
std::string StepPhrase(const std::string &step) {
    if (step == "boot") {
        return "writing the boot partition";
    }
    if (step == "factory") {
        return "writing the factory partition (the boot partition was written)";
    }
    if (step == "bios") {
        return "flashing the BIOS (the boot media were written); the flash tool runs to its end "
               "on its own, and what it wrote is the platform's to tell";
    }
    if (step == "staging") {
        return "staging the new system (the boot media were written)";
    }
    if (step == "rollback") {
        return "rolling the boot media back";
    }
    if (step == "done") {
        return "done; only the backup was left to remove";
    }
    return "in step \"" + step + "\"";
}

// Boot files lie directly in the backup directory, factory files in a subdirectory of it, so a
// part of the same name on both media keeps two separate copies.
std::string BackupPath(const Evidence &evidence, const RecordRow &row) {
    return evidence.backup.path + "/" +
           (row.medium == kFactoryMedium ? std::string(kFactoryBackupDirName) + "/" : "") +
           row.part;
}

std::string Names(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// What the record says the backup holds for a medium, and what was new to it.
std::string Holdings(const UpdateRecord &record, const std::string &medium,
                     const std::string &label) {
    // Rows in any other state, such as Untouched, go in neither list. With a and b Present and c
    // Absent the text says 2 file(s) (a, b) and names c as new; with no such rows it is empty. The
    // leading space sets it off from the sentence before.
    std::vector<std::string> held;
    std::vector<std::string> added;
    for (const RecordRow &row : record.rows) {
        if (row.medium != medium) {
            continue;
        }
        if (row.old.state == RecordFile::State::Present) {
            held.push_back(row.part);
        } else if (row.old.state == RecordFile::State::Absent) {
            added.push_back(row.part);
        }
    }
    if (held.empty() && added.empty()) {
        return "";
    }
    std::string text = " For the " + label + " the backup holds " + std::to_string(held.size()) +
                       " file(s)" + (held.empty() ? "" : " (" + Names(held) + ")");
    if (!added.empty()) {
        text += "; " + Names(added) +
                " were not on it before the update: a restore removes them where they are";
    }
    return text + ".";
}

std::string NextRunPhrase(const Evidence &evidence, const UpdateRecord &record) {
    const std::optional<Directory> &boot = evidence.boot;
    // Without the partition's files there is nothing to compare, so only the general rule is told.
    if (!boot || !boot->present) {
        return "The next run (any update, -f, -b or -k) settles it first by this record.";
    }
    // The comparison reads from root, since path may hold the device's name instead of a
    // directory.
    switch (UPDTPartitionHolds(record, kBootMedium, boot->root)) {
        case PartitionSet::Old:
            return "The boot partition holds its set from before the update: the next run "
                   "removes the record and the backup.";
        case PartitionSet::New:
            // The new set alone does not prove the run finished: a later step may have been cut
            // short, and then the old set's backup is still needed.
            if (record.step == "done") {
                return "The boot partition holds the update's new set: the next run removes the "
                       "record and the backup.";
            }
            return "The boot partition holds the update's new set: the next run keeps the "
                   "backup of the old set until an update succeeds, and a failed one rolls back "
                   "to the set from before this update.";
        case PartitionSet::Neither:
            break;
    }
    // This check covers the factory rows too, so a damaged factory copy also leads to the answer
    // below.
    if (RecordBackupWhole(evidence)) {
        return "The boot partition holds neither set: the next run (any update, -f, -b or -k) "
               "puts the backup back by this record first, then goes on.";
    }
    return "The boot partition holds neither set and the backup is not whole: the next run "
           "cannot settle it and stops with exit status 21, keeping everything.";
}

}  // namespace

// Gives two lines when there is a record, one when only a note tells why it could not be read, and
// an empty string when there is neither.
std::string RecordSentence(const Evidence &evidence) {
    if (!evidence.record) {
        return evidence.recordNote.empty() ? "" : "Update record: " + evidence.recordNote + ".\n";
    }
    const UpdateRecord &record = *evidence.record;
    std::ostringstream out;
    out << "Update record: " << evidence.recordPath << " says the run was "
        << StepPhrase(record.step) << "." << Holdings(record, kBootMedium, "boot partition")
        << Holdings(record, kFactoryMedium, "factory partition") << "\n"
        << "Next run: " << NextRunPhrase(evidence, record) << "\n";
    return out.str();
}

// Holds the backup against the record's sizes and digests, not against the backup's own checksum
// list. A record without Present rows counts as whole, as no copy is needed; no record at all does
// not.
bool RecordBackupWhole(const Evidence &evidence) {
    if (!evidence.record) {
        return false;
    }
    for (const RecordRow &row : evidence.record->rows) {
        if (row.old.state != RecordFile::State::Present) {
            continue;
        }
        std::optional<RecordFile> copy = UPDTDescribeFile(BackupPath(evidence, row));
        if (!copy || copy->state != RecordFile::State::Present || copy->size != row.old.size ||
            copy->digest != row.old.digest) {
            return false;
        }
    }
    return true;
}

// The caller must make sure there is a record, as it is used here unchecked. For rows a Present,
// the checksum list Present and b Absent the commands are: remove the three temporary names, copy
// a, remove b, copy the list.
std::vector<std::string> RestoreByRecord(const Evidence &evidence, const std::string &mountPoint) {
    std::vector<std::string> lines;
    // The commands run on the appliance, wherever the backup's files were read from.
    const std::string backupDir = evidence.volume + "/" + kBootBackupDirName;
    const RecordRow *list = nullptr;
    std::string leftovers;
    for (const RecordRow &row : evidence.record->rows) {
        // Untouched parts are left out here and below, so the commands do not name them.
        if (row.medium == kBootMedium && row.old.state != RecordFile::State::Untouched) {
            leftovers += " " + UPDTTemporaryName(mountPoint, row.part);
        }
    }
    if (!leftovers.empty()) {
        lines.push_back("rm -f --" + leftovers);
    }
    for (const RecordRow &row : evidence.record->rows) {
        if (row.medium != kBootMedium) {
            continue;
        }
        if (row.old.state == RecordFile::State::Present && row.part == kChecksumListName) {
            list = &row;  // the list goes back last, so a restore cut short never pairs it
        } else if (row.old.state == RecordFile::State::Present) {
            lines.push_back("cp -- " + ShellQuoted(backupDir + "/" + row.part) + " " + mountPoint +
                            "/");
        } else if (row.old.state == RecordFile::State::Absent) {
            // A checksum list that was not there before the update is removed here as well, and
            // then no list is copied at the end.
            lines.push_back("rm -f -- " + mountPoint + "/" + row.part);
        }
    }
    if (list != nullptr) {
        lines.push_back("cp -- " + ShellQuoted(backupDir + "/" + list->part) + " " + mountPoint +
                        "/");
    }
    return lines;
}

}  // namespace explain
