/*
 * Keeps the update record as a short text file on the update volume and describes single files by
 * size and digest, so that a later run can tell what a boot or factory file held before and after
 * an install. Format turns a record into lines and Parse accepts just that form, so the two must
 * change together. A write goes to a temporary name and is renamed over the old record once
 * synced, so a reader finds the old record or the new one, not a half-written one. The writer and
 * the remover return an errno value on failure, while readers report a state.
 */
#include "updater/boot/update_record.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/boot/durable_copy.h"
#include "updater/updater.h"

namespace {

// The first line names the format, the last one closes it: a record without both was not
// written by this program, whole.
constexpr const char kHeader[] = "kelo-update-record 1";
constexpr const char kTrailer[] = "end";
// Checked before the text is allocated, so an oversized file at the record's name costs no memory.
constexpr std::size_t kRecordMax = 64 * 1024;
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES;  // 32
constexpr std::size_t kReadChunk = 1 << 16;

// Two lowercase digits a byte, high half first: 0xAF gives "af", so a 32-byte digest becomes 64
// characters.
std::string Hex(const unsigned char *bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

// The words written here are the ones ParseFile reads back; just a present file carries a size and
// a digest.
std::string FileText(const RecordFile &file) {
    switch (file.state) {
        case RecordFile::State::Untouched:
            return "untouched";
        case RecordFile::State::Absent:
            return "absent";
        case RecordFile::State::Present:
            break;
    }
    return "present " + std::to_string(file.size) + " " + file.digest;
}

// Uppercase digits are refused, as Hex never writes them: a digest has one spelling and can be
// compared as text.
bool IsDigest(const std::string &text) {
    return text.size() == kDigestBytes * 2 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Takes one file's words from the stream and leaves the rest, so ParseRow can call it once on each
// side of the "/".
bool ParseFile(std::istringstream &in, RecordFile *file) {
    std::string state;
    in >> state;
    if (state == "untouched") {
        file->state = RecordFile::State::Untouched;
        return true;
    }
    if (state == "absent") {
        file->state = RecordFile::State::Absent;
        return true;
    }
    std::string size;
    // At most 19 digits: the largest such number, 9999999999999999999, is below 2^64 (about
    // 1.8e19), so std::stoull below can neither overflow nor throw.
    if (state != "present" || !(in >> size >> file->digest) ||
        size.find_first_not_of("0123456789") != std::string::npos || size.size() > 19 ||
        !IsDigest(file->digest)) {
        return false;
    }
    file->state = RecordFile::State::Present;
    file->size = std::stoull(size);
    return true;
}

// Only the names an update writes: a record never points a restore anywhere else.
bool KnownPart(const std::string &medium, const std::string &part) {
    if (medium == kBootMedium) {
        for (const PatchInfo &row : kPatchTemplate) {
            if (part == row.part) {
                return true;
            }
        }
    } else if (medium == kFactoryMedium) {
        for (const char *known : kFactoryParts) {
            if (part == known) {
                return true;
            }
        }
    }
    return false;
}

// "row MEDIUM PART OLD... / NEXT..." as written by Format.
bool ParseRow(const std::string &line, RecordRow *row) {
    std::istringstream in(line);
    std::string word;
    std::string separator;
    if (!(in >> word >> row->medium >> row->part) || word != "row" ||
        !KnownPart(row->medium, row->part) || !ParseFile(in, &row->old) || !(in >> separator) ||
        separator != "/" || !ParseFile(in, &row->next)) {
        return false;
    }
    // A word left over after the second file makes the row invalid.
    return !(in >> word);
}

// Fills the record as it goes, so after false it may hold some of the rows and must not be used.
bool Parse(const std::string &text, UpdateRecord *record) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) {
        return false;
    }
    bool closed = false;
    while (std::getline(lines, line)) {
        if (closed) {
            return false;  // nothing follows the trailer
        }
        if (line == kTrailer) {
            closed = true;
        } else if (line.rfind("step ", 0) == 0) {
            // The rest of the line is the step, blanks included, whereas a row is split at blanks
            // and its names cannot contain any.
            record->step = line.substr(5);
        } else if (line == "list rebuilt" || line == "list kept") {
            record->listRebuilt = line == "list rebuilt";
        } else {
            // Any other line has to be a valid row; an unknown or empty line rejects the whole
            // record instead of being skipped.
            RecordRow row;
            if (!ParseRow(line, &row)) {
                return false;
            }
            record->rows.push_back(row);
        }
    }
    // A file cut short lacks the trailer and fails here, as does a record without a step.
    return closed && !record->step.empty();
}

std::string Format(const UpdateRecord &record) {
    std::string text = std::string(kHeader) + "\n";
    text += "step " + record.step + "\n";
    text += record.listRebuilt ? "list rebuilt\n" : "list kept\n";
    for (const RecordRow &row : record.rows) {
        text += "row " + row.medium + " " + row.part + " " + FileText(row.old) + " / " +
                FileText(row.next) + "\n";
    }
    return text + kTrailer + "\n";
}

}  // namespace

std::string UPDTUpdateRecordPath() {
    return std::string(UPDTVolumePath) + "/" + kUpdateRecordName;
}

std::string UPDTBootBackupPath() {
    return std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
}

// Factory files have a directory of their own inside the backup, so a part of the same name on
// both media does not overwrite the other's copy.
std::string UPDTBackupPathOf(const RecordRow &row) {
    if (row.medium == kFactoryMedium) {
        return UPDTBootBackupPath() + "/" + kFactoryBackupDirName + "/" + row.part;
    }
    return UPDTBootBackupPath() + "/" + row.part;
}

// The record is usable only when Read is returned. Absent means that nothing stands at the name; a
// symbolic link, a non-regular file, an oversized or malformed one and, with rootsOnly, one not
// owned by root are all Unreadable.
RecordRead UPDTReadUpdateRecordFile(const std::string &path, bool rootsOnly, UpdateRecord *record) {
    *record = UpdateRecord{};
    // Not followed, and a FIFO at the name cannot hold the open up.
    kelo::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        struct stat st {};
        // errno is tested before lstat can change it, and both must agree that the name is free.
        return errno == ENOENT && lstat(path.c_str(), &st) != 0 ? RecordRead::Absent
                                                                : RecordRead::Unreadable;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (rootsOnly && st.st_uid != 0) ||
        static_cast<std::size_t>(st.st_size) > kRecordMax) {
        return RecordRead::Unreadable;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // A short read counts as a failure. An empty file passes here and is refused by Parse for its
    // missing header.
    if (pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return RecordRead::Unreadable;
    }
    return Parse(text, record) ? RecordRead::Read : RecordRead::Unreadable;
}

RecordRead UPDTReadUpdateRecord(UpdateRecord *record) {
    const std::string path = UPDTUpdateRecordPath();
    (void)UPDTMoveAsidePlanted(path, OwnKind::File);
    return UPDTReadUpdateRecordFile(path, true, record);
}

int UPDTWriteUpdateRecord(const UpdateRecord &record) {
    // A fixed temporary name, made afresh: a kill leaves at most this one file, which the
    // next write takes over, and nothing planted at the name is written through.
    std::string path = UPDTUpdateRecordPath();
    std::string temp = UPDTTemporaryName(UPDTVolumePath, kUpdateRecordName);
    (void)UPDTMoveAsidePlanted(temp, OwnKind::File);
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    kelo::UniqueFd fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return errno;
    }
    kelo::ScopedUnlink unlinkTemp(temp.c_str());
    std::string text = Format(record);
    // write may take fewer bytes than asked: if 200 of 300 go out, the next round starts at byte
    // 200.
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the record's name on
    // an empty or partial file.
    if (fsync(fd.get()) != 0 || fd.close() != 0) {
        return errno;
    }
    // Whatever stood at the name and is not root's record goes aside first; the rename
    // replaces a record, never writes through what stood there.
    (void)UPDTMoveAsidePlanted(path, OwnKind::File);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        return errno;
    }
    // The temporary name is gone after the rename, so there is nothing left to unlink.
    unlinkTemp.release();
    // The rename lasts through a power cut only once the directory is synced. A failure here is
    // reported although the new record already stands at its name.
    return UPDTSyncDirectory(UPDTVolumePath);
}

// A missing record counts as removed, and the directory is synced even then, as an earlier removal
// may not have reached the disk.
int UPDTRemoveUpdateRecord() {
    if (unlink(UPDTUpdateRecordPath().c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    return UPDTSyncDirectory(UPDTVolumePath);
}

// A missing file is a valid answer, Absent; no value means the file could not be described, and
// callers must keep the two apart.
std::optional<RecordFile> UPDTDescribeFile(const std::string &path) {
    kelo::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return RecordFile{RecordFile::State::Absent, 0, {}};
        }
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // sodium_init returns 1 when the library is already set up, so just a negative result is a
    // failure.
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    crypto_generichash_state state;
    // No key is used, so equal contents give equal digests in every run.
    crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
    std::uint64_t size = 0;
    unsigned char buffer[kReadChunk];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        crypto_generichash_update(&state, buffer, static_cast<std::size_t>(n));
        // The size is counted from the bytes hashed, not taken from fstat, so size and digest
        // describe the same data even if the file changes meanwhile.
        size += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[kDigestBytes];
    crypto_generichash_final(&state, digest, sizeof digest);
    return RecordFile{RecordFile::State::Present, size, Hex(digest, sizeof digest)};
}
