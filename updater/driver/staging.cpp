// Staging of the new system on the target volume, where the next boot installs it: the
// system archive (extracted or moved) with its checksum list, the payloads, the SAS tool.
// What is staged is on the disk before the staging returns: the run reports success and
// removes the boot-image backup only after it, so a power cut after that report cannot
// leave a half-written system for the next boot.
#include "updater/driver/staging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/run_command.h"
#include "updater/boot/checksum.h"
#include "updater/updater.h"

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr int kExtractProgressSpan = 70;  // percent of phase C that the extraction covers
constexpr int kProgressIntervalMs = 1000;
// How often the extractor's output is handed to the disk while it runs.
constexpr int kWritebackSliceMs = 50;

constexpr char kSystemArchive[] = "hda1.tgz";
constexpr char kExtractedArchive[] = "KeloUpgrade.tar";
// The extraction's output until xz has finished and the file is on the disk. A run killed on
// the way leaves it under this name, which the next boot never takes and the next run
// removes before it stages anything.
constexpr char kExtractingArchive[] = "KeloUpgrade.tar.part";
constexpr char kMovedArchive[] = "KeloUpgrade.tar.gz";
constexpr char kPackages[] = "packages";
constexpr char kStagedPackages[] = "KeloUpgradePackages";
constexpr char kIndexDb[] = "indexdb.txz";
constexpr char kStagedIndexDb[] = "KeloUpgradeIndexdb.txz";
constexpr char kHdPackImg[] = "kelohdpack_img.txz";
constexpr char kStagedHdPackImg[] = "KeloUpgradeKelohdpackImg.txz";
constexpr char kSasTool[] = "sas_fw_upgrade_tool";

constexpr char kXz[] = "/usr/bin/xz";
constexpr char kMv[] = "/bin/mv";
constexpr char kCp[] = "/bin/cp";
constexpr char kRm[] = "/bin/rm";

std::string Join(const char *dir, const char *name) {
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return path;
}

std::string InUpdaterDir(const char *name) {
    return Join(UPDTUpdaterDir, name);
}
std::string InVolume(const char *name) {
    return Join(UPDTVolumePath, name);
}

// The name itself, a symbolic link not followed: a link left at a staged name (one that leads
// nowhere too) counts as there, and no source or tool is ever taken through one.
bool NameExists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int RemoveTree(const std::string &path) {
    return TLIBCExecl(kRm, "-rf", "--", path.c_str(), nullptr);
}

bool IsDirectory(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whatever stands at a staged name and is not what the staging itself leaves there goes
// aside first (logged), so that no command below follows a link at the name, moves into a
// directory of another user's or removes another user's files. A tree's name may hold root's
// own file or directory (the SAS tool is either).
bool ClearStagedName(const std::string &path, bool tree) {
    return UPDTMoveAsidePlanted(path,
                                tree && IsDirectory(path) ? OwnKind::Directory : OwnKind::File);
}

// A name on the volume that the staging owns: a file, or a tree of files.
struct Staged {
    const char *name;
    bool tree;
};

void RemoveStaged(const Staged &item) {
    const std::string path = InVolume(item.name);
    if (!ClearStagedName(path, item.tree) || !NameExists(path)) {
        return;
    }
    if (item.tree) {
        if (RemoveTree(path) != 0) {
            UPDT_LOG_ERR("remove %s fail [%m]", path.c_str());
        }
    } else if (unlink(path.c_str()) != 0) {
        UPDT_LOG_ERR("unlink %s fail [%m]", path.c_str());
    }
}

// ---- Reaching the disk -------------------------------------------------------------------

bool SyncDescriptor(int fd, const std::string &path) {
    if (fsync(fd) != 0) {
        UPDT_LOG_ERR("failed to sync %s [%m]", path.c_str());
        return false;
    }
    return true;
}

// A staged file, by its name on the volume (never through a link).
bool SyncFile(const std::string &path) {
    kelo::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG_ERR("failed to open %s to sync it [%m]", path.c_str());
        return false;
    }
    return SyncDescriptor(fd.get(), path);
}

// The volume's top directory: the staged names themselves (a rename, a new list).
bool SyncVolumeDirectory() {
    kelo::UniqueFd fd(open(UPDTVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG_ERR("failed to open %s to sync it [%m]", UPDTVolumePath);
        return false;
    }
    return SyncDescriptor(fd.get(), UPDTVolumePath);
}

// Everything the moves wrote on the volume, trees included. The payloads are best effort, so
// a failure is logged only, as a failed move is.
void SyncVolume() {
    kelo::UniqueFd fd(open(UPDTVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) {
        UPDT_LOG_ERR("failed to sync %s [%m]", UPDTVolumePath);
    }
}

// ---- The system archive ----------------------------------------------------------------------

// Whether the volume has room to extract the archive beside the other payloads.
bool ShouldExtract(const PatchVersionInfo &patch, bool extract) {
    if (extract) {
        return true;
    }
    // The release declares the sizes: a sum too large to add up can fit nowhere.
    std::int64_t needKB = 0;
    for (std::int64_t size : {patch.extractSize, patch.packageExtractSize, patch.indexDbExtractSize,
                              patch.hdPackImgExtractSize}) {
        if (__builtin_add_overflow(needKB, size, &needKB)) {
            needKB = size > 0 ? INT64_MAX : INT64_MIN;
            break;
        }
    }
    if (needKB <= 0) {
        UPDT_LOG_ERR("Bad parameters %lld", static_cast<long long>(needKB));
        return false;
    }
    struct statfs fs {};
    if (statfs(UPDTVolumePath, &fs) != 0) {
        UPDT_LOG_ERR("Failed to statfs %s [%m]", UPDTVolumePath);
        return false;
    }
    const std::uint64_t freeKB =
        static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize) / 1024;
    const std::uint64_t requiredKB =
        static_cast<std::uint64_t>(needKB) + static_cast<std::uint64_t>(kStagingReserveKB);
    if (freeKB > requiredKB - 1) {
        return true;
    }
    UPDT_LOG_ERR("Require %llu KB > free space %llu KB",
                 static_cast<unsigned long long>(requiredKB),
                 static_cast<unsigned long long>(freeKB));
    return false;
}

int ExtractPercent(std::int64_t sizeBytes, std::int64_t extractKB) {
    if (extractKB <= 0) {
        return 0;  // no size to measure against
    }
    const std::int64_t percent = (sizeBytes / 1024) * 100 / extractKB;
    return static_cast<int>(std::trunc(0.7 * static_cast<double>(percent)));
}

// Hands the extractor's output to the disk while it is written, every slice, so the sync at
// the end finds little left to write instead of the whole archive. On a thread of its own: a
// handover can wait on a busy disk, and the wait for the extractor's end must not. Only a
// start of the writing: the sync is what makes the file durable.
class Writeback {
  public:
    explicit Writeback(int fd) : fd_(fd) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            // Without a thread the output is only synced at the end: slower, no less safe.
        }
    }
    Writeback(const Writeback &) = delete;
    Writeback &operator=(const Writeback &) = delete;
    ~Writeback() {
        Stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // No handover starts after this; one under way may still wait on the disk, which the
    // caller need not wait for (the destructor does).
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }

  private:
    void Run() {
        off_t started = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            lock.unlock();
            struct stat st {};
            if (fstat(fd_, &st) == 0 && st.st_size > started) {
                // A failure costs only speed: the sync that follows reports what matters.
                (void)sync_file_range(fd_, started, st.st_size - started, SYNC_FILE_RANGE_WRITE);
                started = st.st_size;
            }
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(kWritebackSliceMs),
                           [this] { return stop_; });
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Waits up to a progress interval, returning as soon as the child ends (its pidfd turns
// readable), so the end is seen at once and no pause follows it.
void AwaitChild(int pidFd) {
    struct timespec begin {};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long remainingMs = kProgressIntervalMs - (now.tv_sec - begin.tv_sec) * 1000 -
                                 (now.tv_nsec - begin.tv_nsec) / 1000000;
        if (remainingMs <= 0) {
            return;
        }
        struct pollfd ready {
            pidFd, POLLIN, 0
        };
        // Without a pidfd (an old kernel) this is a plain wait for the interval.
        int n = pidFd >= 0 ? poll(&ready, 1, static_cast<int>(remainingMs))
                           : poll(nullptr, 0, static_cast<int>(remainingMs));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            pidFd = -1;  // the pidfd cannot be waited on: wait out the interval instead
            continue;
        }
        return;
    }
}

// What the volume looked like when the extraction stopped short: whoever reads the log of a
// failed run can tell a full volume from a broken archive.
void LogExtractionStop(int fd) {
    struct stat st {};
    struct statfs fs {};
    if (fstat(fd, &st) != 0 || statfs(UPDTVolumePath, &fs) != 0) {
        return;
    }
    const std::uint64_t freeKB =
        static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize) / 1024;
    UPDT_LOG_ERR("the extraction of %s stopped after %lld KB with %llu KB free on %s",
                 kSystemArchive, static_cast<long long>(st.st_size / 1024),
                 static_cast<unsigned long long>(freeKB), UPDTVolumePath);
}

// The extraction's output at its temporary name, made afresh by this run, never through a
// link.
kelo::UniqueFd CreatePart(const std::string &part) {
    kelo::UniqueFd out(
        open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
        UPDT_LOG_ERR("failed to create %s [%m]", part.c_str());
    }
    return out;
}

// The decompression's child, and a pidfd to see its end by (invalid on an old kernel).
struct Extractor {
    pid_t pid = -1;
    kelo::UniqueFd pidFd;
};

// Starts the decompression in a child of its own, so that this process reports the progress
// meanwhile; pid -1 when the fork fails.
Extractor StartExtractor(const std::vector<std::string> &argv, const CommandOutput &output,
                         const std::string &text) {
    Extractor extractor;
    extractor.pid = TLIBCProcFork(0);
    if (extractor.pid < 0) {
        UPDT_LOG_ERR("TLIBCProcFork fail[0x%04X %s:%d]", UPDT_ERR_STATE);
        return extractor;
    }
    if (extractor.pid == 0) {
        if (UPDTRunCommand(argv, output) != 0) {
            UPDT_LOG_ERR("UPDTExecute(%s) fail.", text.c_str());
            _exit(1);
        }
        _exit(0);
    }
    extractor.pidFd.reset(static_cast<int>(syscall(SYS_pidfd_open, extractor.pid, 0)));
    return extractor;
}

// Reports the growing output as progress until the child ends, its wait status in *status:
// false when its end cannot be known, which is no success.
bool AwaitExtractor(const Extractor &extractor, int out, const std::string &part,
                    const PatchVersionInfo &patch, const std::string &text, int *status) {
    std::int64_t size = 0;
    for (;;) {
        pid_t ended = waitpid(extractor.pid, status, WNOHANG);
        if (ended == extractor.pid) {
            return true;
        }
        if (ended < 0 && errno != EINTR) {
            UPDT_LOG_ERR("UPDTExecute(%s) fail.", text.c_str());
            return false;
        }
        // The growing file itself, whatever its name comes to be.
        struct stat st {};
        if (fstat(out, &st) == 0) {
            size = st.st_size;
        } else {
            UPDT_LOG_ERR("failed to stat %s, err=%m", part.c_str());
        }
        UPDTSetProgress('C', ExtractPercent(size, patch.extractSize));
        AwaitChild(extractor.pidFd.get());
    }
}

// A child ended by a signal did not finish: what it left is no archive. One that exited
// otherwise has said why.
bool ExtractorSucceeded(int status, int out, const std::string &text) {
    if (!WIFEXITED(status)) {
        UPDT_LOG_ERR("UPDTExecute(%s) fail.", text.c_str());
        LogExtractionStop(out);
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        LogExtractionStop(out);
        return false;
    }
    return true;
}

// The extraction is over: said at once, since the sync that follows may take a while.
void ReportExtractionEnd(int out, const PatchVersionInfo &patch) {
    struct stat st {};
    if (fstat(out, &st) == 0) {
        UPDTSetProgress('C', ExtractPercent(st.st_size, patch.extractSize));
    }
}

// Syncs the output and takes the archive's checksum entry at the same time: the tool reads
// the file from memory while it goes to the disk.
bool SyncAndTakeEntry(int out, const std::string &part, const std::string &archive,
                      ChecksumEntry *entry) {
    int syncError = 0;
    auto sync = [&] { syncError = fsync(out) == 0 ? 0 : errno; };
    std::thread syncer;
    try {
        syncer = std::thread(sync);
    } catch (const std::system_error &) {
        sync();  // one after the other, then
    }
    const bool listed = UPDTChecksumEntry(part.c_str(), archive.c_str(), entry);
    if (syncer.joinable()) {
        syncer.join();
    }
    if (syncError != 0) {
        UPDT_LOG_ERR("failed to sync %s [%s]", part.c_str(), strerror(syncError));
        return false;
    }
    if (!listed) {
        UPDT_LOG_ERR("Failed to write checksum of %s under %s", archive.c_str(), UPDTVolumePath);
        return false;
    }
    return true;
}

bool RenameToArchive(const std::string &part, const std::string &archive) {
    if (rename(part.c_str(), archive.c_str()) != 0) {
        UPDT_LOG_ERR("failed to rename %s to %s [%m]", part.c_str(), archive.c_str());
        return false;
    }
    return true;
}

// Runs the decompression in a child and reports its progress while it works. The output
// goes to the temporary name, made afresh by this run; only once xz has exited with 0 and
// the file is on the disk does it take the archive's name. The archive's checksum entry is
// taken while the file goes to the disk: the tool reads it from memory meanwhile.
bool ExtractArchive(const PatchVersionInfo &patch, const std::string &source,
                    const std::string &archive, ChecksumEntry *entry) {
    UPDT_LOG_ERR("Decompress %s to %s", kSystemArchive, kExtractedArchive);
    const std::string part = InVolume(kExtractingArchive);
    kelo::UniqueFd out = CreatePart(part);
    if (!out) {
        return false;
    }
    const std::vector<std::string> argv = {kXz, "-cd", source};
    const CommandOutput output{OutputRedirect::Truncate, part, out.get()};
    const std::string text = UPDTCommandText(argv, output);
    const Extractor extractor = StartExtractor(argv, output, text);
    if (extractor.pid < 0) {
        return false;
    }
    // Kept to the end on every path: Stop ends the handovers, and one still under way is
    // waited for only on the way out, so neither the last progress report nor the sync
    // waits for it.
    Writeback writeback(out.get());
    int status = 0;
    if (!AwaitExtractor(extractor, out.get(), part, patch, text, &status) ||
        !ExtractorSucceeded(status, out.get(), text)) {
        return false;
    }
    ReportExtractionEnd(out.get(), patch);
    writeback.Stop();
    return SyncAndTakeEntry(out.get(), part, archive, entry) && RenameToArchive(part, archive);
}

bool MoveArchive(const std::string &source, const std::string &destination) {
    UPDT_LOG_ERR("Move %s to %s", kSystemArchive, kMovedArchive);
    const std::vector<std::string> argv = {kMv, "-f", "--", source, destination};
    if (UPDTRunCommand(argv) != 0) {
        UPDT_LOG_ERR("UPDTExecute(%s) fail.", UPDTCommandText(argv).c_str());
        return false;
    }
    return true;
}

bool StageArchive(const PatchVersionInfo &patch, bool extract) {
    // Before the free space is measured: a killed run's output takes room, and whatever
    // stands at the temporary name is never this run's archive.
    RemoveStaged({kExtractingArchive, false});
    const std::string source = InUpdaterDir(kSystemArchive);
    const bool extracting = ShouldExtract(patch, extract);
    const std::string archive = InVolume(extracting ? kExtractedArchive : kMovedArchive);
    if (!ClearStagedName(archive, false)) {
        return false;
    }
    ChecksumEntry entry;
    if (extracting ? !ExtractArchive(patch, source, archive, &entry)
                   : !MoveArchive(source, archive) || !SyncFile(archive)) {
        return false;
    }
    if (extracting ? UPDTWriteChecksumEntry(UPDTVolumePath, entry) != 1
                   : UPDTWriteChecksumList(archive.c_str()) != 1) {
        UPDT_LOG_ERR("Failed to write checksum of %s under %s", archive.c_str(), UPDTVolumePath);
        return false;
    }
    if (extracting) {
        UPDT_LOG_ERR("checksum of %s is written", kExtractedArchive);
    }
    return SyncFile(InVolume(kChecksumListName)) && SyncVolumeDirectory();
}

// ---- Payloads -------------------------------------------------------------------------------

// The name on the volume takes what the source is, a file or a tree: anything else there
// goes aside before mv, which would move into a directory or through a link to one.
void MovePayload(const char *name, const char *staged) {
    const std::string source = InUpdaterDir(name);
    if (!NameExists(source)) {
        return;
    }
    const std::string destination = InVolume(staged);
    if (!UPDTMoveAsidePlanted(destination,
                              IsDirectory(source) ? OwnKind::Directory : OwnKind::File) ||
        UPDTRunCommand({kMv, "-f", "--", source, destination}) != 0) {
        UPDT_LOG_ERR("mv %s to %s/%s fail.", name, UPDTVolumePath, staged);
    }
}

// The SAS firmware tool, moved in a full update and copied in a small one; any old one on
// the volume goes first.
void StageSasTool(bool copy) {
    const std::string source = InUpdaterDir(kSasTool);
    if (access(source.c_str(), X_OK) != 0) {
        return;
    }
    const std::string staged = InVolume(kSasTool);
    const bool cleared = ClearStagedName(staged, true);
    if (cleared && NameExists(staged) && RemoveTree(staged) != 0) {
        UPDT_LOG_ERR("remove %s fail [%m]", staged.c_str());
    }
    const std::vector<std::string> argv =
        copy ? std::vector<std::string>{kCp, "-rf", "--", source, staged}
             : std::vector<std::string>{kMv, "-f", "--", source, staged};
    if (!cleared || UPDTRunCommand(argv) != 0) {
        UPDT_LOG_ERR("%s fail.", UPDTCommandText(argv).c_str());
    }
}

}  // namespace

int UPDTStageSystemArchive(const PatchVersionInfo &patch, bool extract) {
    if (!NameExists(InUpdaterDir(kSystemArchive))) {
        return 0;  // nothing to stage, and no checksum list for it
    }
    if (!StageArchive(patch, extract)) {
        UPDTCleanStaged();
        UPDT_LOG_ERR("Fail to move/extract hda1 and packages!!");
        return -1;
    }
    return 0;
}

void UPDTStagePayloads(const PatchVersionInfo & /*patch*/) {
    UPDTSetProgress('C', kExtractProgressSpan);
    MovePayload(kPackages, kStagedPackages);
    MovePayload(kIndexDb, kStagedIndexDb);
    MovePayload(kHdPackImg, kStagedHdPackImg);
    StageSasTool(false);
    SyncVolume();
}

void UPDTStageSasTool() {
    StageSasTool(true);
    SyncVolume();
}

void UPDTCleanStaged() {
    constexpr Staged kStaged[] = {
        {kExtractedArchive, false}, {kExtractingArchive, false}, {kMovedArchive, false},
        {kStagedPackages, true},    {kStagedIndexDb, false},     {kStagedHdPackImg, false},
        {kSasTool, true},
    };
    for (const Staged &item : kStaged) {
        RemoveStaged(item);
    }
}
