// The update: analysis (A), boot media (P), staging (C), then finished (R or S). Every
// failure leaves through one of three exits: the restore of the working directory, the
// rollback of the boot partition before it, or the report alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/planted_name.h"
#include "updater/base/version.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/boot_steps.h"
#include "updater/boot/checksum.h"
#include "updater/boot/factory_guard.h"
#include "updater/boot/record_manifest.h"
#include "updater/boot/update_record.h"
#include "updater/checks/vm_cluster.h"
#include "updater/driver/post_actions.h"
#include "updater/driver/recovery_copy.h"
#include "updater/driver/settle_update.h"
#include "updater/driver/staging.h"
#include "updater/updater.h"

namespace {

constexpr const char kDefaultUpdaterDirName[] = "upd@te";
constexpr const char kNoFlashMarker[] = "noflashupdate";
constexpr const char kSpecialFactoryMarker[] = ".update_keloboot1";
constexpr const char kMaintenanceTool[] = "updater_manutil";
constexpr const char kUniqueKey[] = "unique";
constexpr int kVerifyPasses = 5;
constexpr unsigned kVerifyPauseSeconds = 5;
constexpr const char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char *kObsoleteBootFiles[] = {"i211Tools.tgz", "i211-tools.txz",
                                              "realtek-r8168-pg-tools.txz"};

// How a failed step leaves the run.
enum class Exit { None, Restore, Rollback, Report };

class UpdateRun {
  public:
    UpdateRun(const UpdateOptions &options, const char *programPath)
        : options_(options), programPath_(programPath != nullptr ? programPath : "") {}

    int Run() {
        Exit exit = Sequence();
        if (exit == Exit::Rollback) {
            Rollback();
        }
        if (exit == Exit::None) {
            FinishRecord();
        }
        if (exit == Exit::None || exit == Exit::Rollback) {
            RemoveBackup();
        }
        if (exit != Exit::Report) {
            Restore();
        }
        if (code_ != 0) {
            Report();
        }
        UPDTSetProgress(letter_, -code_);
        return code_;
    }

  private:
    Exit Fail(int code, char letter, Exit exit) {
        code_ = code;
        letter_ = letter;
        return exit;
    }

    Exit Sequence() {
        saved_.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!saved_) {
            int err = errno;
            UPDT_LOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
            return Fail(UPDT_ERR_OPEN_CWD, 'A', Exit::Report);
        }
        if (Exit e = SettleEarlierUpdate(); e != Exit::None) {
            return e;
        }
        if (Exit e = EnterUpdaterDir(DeriveUpdaterDir()); e != Exit::None) {
            return e;
        }
        if (Exit e = Analyse(); e != Exit::None) {
            return e;
        }
        if (Exit e = PrepareVmCluster(); e != Exit::None) {
            return e;
        }
        RunMaintenanceTool();
        if (access(kNoFlashMarker, F_OK) == 0) {
            UPDT_LOG_ERR("==== Skip flash update ====");
            skipRollback_ = true;
        } else if (Exit e = BootMediaPhase(); e != Exit::None) {
            return e;
        }
        if (Exit e = StagingPhase(); e != Exit::None) {
            return e;
        }
        UPDT_LOG_ERR("==== Finish updater post-action ====");
        UPDTDumpDatabases();
        letter_ = options_.finalLetterS ? 'S' : 'R';
        UPDTSetProgress(letter_, 0);
        UPDT_LOG_ERR("%s", kCongratulations);
        UPDTWriteLog(kCongratulations);
        code_ = 0;
        return Exit::None;
    }

    // Before this run looks at its own release: an earlier run's unfinished update is put
    // right by its record, whatever this run installs, and a run that cannot do so touches
    // nothing more.
    Exit SettleEarlierUpdate() {
        Settled settled = UPDTSettleUnfinishedUpdate(&record_);
        if (settled == Settled::Stuck) {
            return Fail(UPDT_ERR_BOOT_MEDIA, 'A', Exit::Restore);
        }
        recordActive_ = settled == Settled::Installed;
        return Exit::None;
    }

    // The directory of the program as invoked, or "upd@te" on the volume for a bare name.
    // A program at "/updater" leaves an empty directory that cannot be entered: such a run is
    // refused rather than taken as a release unpacked in the root directory.
    std::string DeriveUpdaterDir() const {
        char dir[kUpdaterDirSize] = {};
        UPDTCopyCut(dir, sizeof dir, programPath_.c_str());
        if (char *slash = strrchr(dir, '/')) {
            *slash = '\0';
        } else {
            snprintf(dir, sizeof dir, "%s/%s", UPDTVolumePath, kDefaultUpdaterDirName);
        }
        return dir;
    }

    Exit EnterUpdaterDir(const std::string &dir) {
        UPDTCopyCut(UPDTUpdaterDir, sizeof UPDTUpdaterDir, dir.c_str());
        if (chdir(UPDTUpdaterDir) != 0) {
            int err = errno;
            UPDT_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
            return Fail(UPDT_ERR_CHDIR, 'A', Exit::Restore);
        }
        // Later steps and re-entries use the absolute directory.
        if (getcwd(UPDTUpdaterDir, sizeof UPDTUpdaterDir) == nullptr) {
            int err = errno;
            UPDT_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
            return Fail(UPDT_ERR_CHDIR, 'A', Exit::Restore);
        }
        return Exit::None;
    }

    Exit Analyse() {
        if (options_.smallUpdate) {
            return CheckSmallUpdateUnique() ? Exit::None
                                            : Fail(UPDT_ERR_SMALL_UNIQUE, 'A', Exit::Restore);
        }
        if (UPDTGroupUpdate) {
            return Exit::None;
        }
        int code = CheckPackageSize(UPDTNetworkInstall, &patch_);
        if (code != 0) {
            int err = errno;
            UPDT_LOG_ERR("fail to analyze, error = %d, %s", code, strerror(err));
            return Fail(code, 'A', Exit::Restore);
        }
        return Exit::None;
    }

    bool CheckSmallUpdateUnique() {
        SystemVersionInfo system{};
        int code = 0;
        bool same = false;
        struct stat st {};
        char unique[kVersionUniqueSize] = {};
        if (GetSystemVersionInfo("/", &system, &code) != 0) {
            // the reader logged why
        } else if (stat(kPatchVersionFile, &st) != 0 || !S_ISREG(st.st_mode) ||
                   (st.st_mode & S_IRUSR) == 0 || st.st_size == 0) {
            UPDT_LOG_ERR("the file [%s] is not exist", kPatchVersionFile);
        } else if (TLIBCFileGetKeyValue(kPatchVersionFile, kUniqueKey, unique, sizeof unique, 0) <=
                   0) {
            UPDT_LOG_ERR("Fail to Read Patch Unique");
        } else if (strncmp(system.unique, unique, kVersionUniqueSize - 1) != 0) {
            UPDT_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
        } else {
            same = true;
        }
        if (!same) {
            UPDT_LOG_ERR("fail to analyze smallupdate Unique");
        }
        return same;
    }

    Exit PrepareVmCluster() {
        if (!IsVMClusterMember() || TLIBCHAIsRunning()) {
            return Exit::None;
        }
        int mapped;
        switch (VMClusterUpgradePrepare()) {
            case 0:
            case 1:
                mapped = 0;
                break;
            case 2:
                mapped = UPDT_ERR_VM_CLUSTER_REFUSED;
                break;
            case 3:
                mapped = UPDT_ERR_VM_CLUSTER_VERSION;
                break;
            default:
                mapped = UPDT_ERR_VM_CLUSTER_OTHER;
                break;
        }
        if (mapped != 0) {
            UPDT_LOG_ERR("fail to analyze ccc, error = %d", mapped);
            return Fail(mapped, 'A', Exit::Restore);
        }
        return Exit::None;
    }

    void RunMaintenanceTool() {
        if (access(kMaintenanceTool, F_OK) != 0) {
            return;
        }
        std::string tool = std::string(UPDTUpdaterDir) + "/" + kMaintenanceTool;
        UPDT_LOG_ERR("%s exist, execute %s", kMaintenanceTool, tool.c_str());
        if (TLIBCExecl(tool.c_str(), UPDTUpdaterDir, UPDTVolumePath, nullptr) != 0) {
            UPDT_LOG_ERR("Fail to execute %s", tool.c_str());
        }
    }

    Exit BootMediaPhase() {
        UPDT_LOG_ERR("==== Start flash update ====");
        UPDT_LOG_ERR("This is X86 platform");
        for (const char *name : kObsoleteBootFiles) {
            if (KELOBootRemoveFile(name) < 0) {
                return Fail(UPDT_ERR_BOOT_MEDIA, 'A', Exit::Restore);
            }
        }
        table_ = kPatchTemplate;
        UPDT_LOG_ERR("The KeloBoot partitions exist.");

        kelo::UniqueFd again(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!again) {
            int err = errno;
            UPDT_LOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
            return Fail(UPDT_ERR_OPEN_CWD, 'A', Exit::Report);
        }
        saved_ = std::move(again);
        // The absolute directory of the first entry: deriving it again from a relative
        // program path would resolve it from inside the updater directory.
        std::string absolute = UPDTUpdaterDir;
        if (Exit e = EnterUpdaterDir(absolute); e != Exit::None) {
            return e;
        }

        UPDTSetProgress('A', 10);
        UPDTSetProgress('P', 0);
        letter_ = 'P';
        if (UPDTRunBootLoaderScript() == -1) {
            return Fail(UPDT_ERR_PATCH_TABLE, 'P', Exit::Restore);
        }
        // Every failure from here to the unmount below leaves with the partition unmounted
        // and the lock given back, before a rollback mounts it again.
        BootMediaMount boot(BootMediaMount::Partition::Boot);
        if (!boot.Mount()) {
            UPDT_LOG_ERR("fail to unlock boot partition");
            return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Restore);
        }
        UPDTSetProgress('P', 10);
        if (KELOBootInitPatch(table_.data(), kPatchCount) != 0) {
            UPDT_LOG_ERR("fail to initialize patch info");
            return Fail(UPDT_ERR_PATCH_TABLE, 'P', Exit::Restore);
        }
        UPDTSetProgress('P', 30);
        if (!UPDTGroupUpdate) {
            if (Exit e = BackUp(boot); e != Exit::None) {
                return e;
            }
        }
        UPDTSetProgress('P', 40);
        if (Exit e = InstallAndVerify(boot); e != Exit::None) {
            return e;
        }
        UPDTSetProgress('P', 70);
        // The factory partition below shares the mount point and the lock.
        boot.Unmount();
        UPDTSetProgress('P', 80);

        int stop = 0;
        int factory = 0;
        {
            // A group update keeps no backup, of this partition as of the boot partition.
            FactoryWriteGuard guard([this] { return UPDTGroupUpdate || BackUpFactory(); });
            factory = UPDTFactoryUpdate(&stop);
        }
        if (stop) {
            return Fail(factory, 'P', Exit::Restore);
        }
        if (factory != 0) {
            UPDT_LOG_ERR("fail to upgrade factory partition");
            return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Rollback);
        }
        if (UPDTGroupUpdate && access(kSpecialFactoryMarker, F_OK) == 0 &&
            UPDTFactorySpecialUpdate() != 0) {
            UPDT_LOG_ERR("fail to specially upgrade factory partition");
            return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Rollback);
        }
        // A flash cannot be undone, nor stopped half-way: the record says one may be under
        // way, for the run that comes after a kill here.
        if (UPDTReleaseCarriesBios()) {
            (void)WriteRecordStep("bios");
        }
        if (UPDTBiosUpdate() == -1) {
            UPDT_LOG_ERR("fail to upgrade BIOS");
            return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Rollback);
        }
        UPDTSetProgress('P', 100);
        WriteRecordStep("staging");
        UPDT_LOG_ERR("==== Finish flash update ====");
        skipRollback_ = false;
        return Exit::None;
    }

    // The old set goes to the backup and the record says what it holds, both on the disk
    // before the first write to the partition. A run that took over an unfinished update
    // whose new set is installed keeps that update's backup: it holds the set from before
    // it, the one a rollback must go back to; the rows this run adds are backed up beside it.
    Exit BackUp(BootMediaMount &boot) {
        const bool listRebuilt = !options_.smallUpdate;
        if (recordActive_) {
            if (UPDTExtendRecord(table_.data(), kPatchCount, listRebuilt, &record_) != 0) {
                UPDT_LOG_ERR("failed to backup images");
                return Fail(UPDT_ERR_BACKUP_IMAGES, 'P', Exit::Restore);
            }
        } else {
            if (!TakeOverEarlierBackup(boot)) {
                return Fail(UPDT_ERR_BACKUP_IMAGES, 'P', Exit::Restore);
            }
            if (KELOBootBackupPatch(table_.data(), kPatchCount) != 0 ||
                UPDTRecordBackup(table_.data(), kPatchCount, listRebuilt, &record_) != 0) {
                UPDT_LOG_ERR("failed to backup images");
                return Fail(UPDT_ERR_BACKUP_IMAGES, 'P', Exit::Restore);
            }
        }
        if (int err = UPDTWriteUpdateRecord(record_); err != 0) {
            UPDT_LOG_ERR("fail to write the update record %s: %s", UPDTUpdateRecordPath().c_str(),
                         strerror(err));
            return Fail(UPDT_ERR_BACKUP_IMAGES, 'P', Exit::Restore);
        }
        recordActive_ = true;
        return Exit::None;
    }

    // Called with the factory partition mounted, before its first write: what the update may
    // replace there goes to the backup, and the record says so, before it is replaced.
    bool BackUpFactory() {
        if (!recordActive_) {
            return false;
        }
        if (UPDTRecordFactoryBackup(&record_) != 0) {
            UPDT_LOG_ERR("failed to backup the factory partition");
            return false;
        }
        return WriteRecordStep("factory");
    }

    // What a next run finds settles by content, not by this step; the step is for the one
    // who reads the record, so a failure to write it only costs that.
    // The record as it was stays whole when the write fails.
    bool WriteRecordStep(const char *step) {
        if (!recordActive_) {
            return true;
        }
        record_.step = step;
        if (int err = UPDTWriteUpdateRecord(record_); err != 0) {
            UPDT_LOG_ERR("fail to write the update record %s: %s", UPDTUpdateRecordPath().c_str(),
                         strerror(err));
            return false;
        }
        return true;
    }

    // A backup directory left by an earlier run holds the only good copy of the old images
    // as long as the partition does not verify: that run was cut short while it wrote them.
    // Such a backup goes back first, and only a partition that verifies again lets this run
    // replace it with a backup of its own. The backup's checksum list is its last file: a
    // backup without one was cut short itself, before any image was written, since the
    // install starts only once the whole backup is on the disk.
    bool TakeOverEarlierBackup(BootMediaMount &boot) {
        std::string backupDir = std::string(UPDTVolumePath) + "/" + kBootBackupDirName;
        // One that is not root's own directory was never a backup: it goes aside, and the
        // run makes its own.
        if (!UPDTMoveAsidePlanted(backupDir, OwnKind::Directory)) {
            return false;
        }
        if (access(backupDir.c_str(), F_OK) != 0) {
            return true;
        }
        if (KELOBootVerifyPatch(kBootMountPoint) == 0) {
            UPDT_LOG_ERR("the boot partition verifies: the backup left in %s is replaced",
                         backupDir.c_str());
            return true;
        }
        if (access((backupDir + "/" + kChecksumListName).c_str(), F_OK) != 0) {
            UPDT_LOG_ERR("the backup left in %s has no %s: cut short, it is replaced",
                         backupDir.c_str(), kChecksumListName);
            return true;
        }
        UPDT_LOG_ERR("the boot partition does not verify: restore the backup left in %s first",
                     backupDir.c_str());
        if (RestoreAndVerify(boot)) {
            return true;
        }
        UPDT_LOG_ERR("the restored boot partition does not verify: keep %s", backupDir.c_str());
        rollbackKeepsBackup_ = true;
        return false;
    }

    // Puts the backup back and reads the partition again through a fresh mount: true only
    // when every backed-up file went back and the restored set verifies against the restored
    // list. The partition is mounted on entry and, unless the remount failed, on return.
    bool RestoreAndVerify(BootMediaMount &boot) {
        int lostBackups = 0;
        if (KELOBootRestorePatchCounting(table_.data(), kPatchCount, &lostBackups) != 0) {
            UPDT_LOG_ERR("fail to rollback flash (restore)");
        }
        if (lostBackups > 0) {
            UPDT_LOG_ERR("%d backed-up file(s) not restored", lostBackups);
            return false;
        }
        if (boot.Remount(kVerifyPauseSeconds) != BootMediaMount::Remounted::Fresh) {
            UPDT_LOG_ERR("fail to read back the restored boot partition");
            return false;
        }
        return KELOBootVerifyPatch(kBootMountPoint) == 0;
    }

    // Installs the images and verifies them after a remount, up to five passes. The boot
    // partition is mounted on entry; the caller's owner unmounts it on every way out.
    Exit InstallAndVerify(BootMediaMount &boot) {
        for (int pass = 0;; ++pass) {
            if (KELOBootInstallPatch(table_.data(), kPatchCount, options_.smallUpdate) != 0) {
                UPDT_LOG_ERR("failed to install images");
                if (!UPDTGroupUpdate) {
                    // The run fails with 16 either way; the restore exit keeps the backup
                    // directory and the record, by which the next run settles what this
                    // restore did not.
                    (void)UPDTRestoreByRecord(record_);
                }
                return Fail(UPDT_ERR_INSTALL_IMAGES, 'P', Exit::Restore);
            }
            UPDTSetProgress('P', 60);
            if (options_.smallUpdate) {
                return Exit::None;
            }
            // Read back through a fresh mount, so the check sees the medium, not the cache.
            switch (boot.Remount(kVerifyPauseSeconds)) {
                case BootMediaMount::Remounted::NotMounted:
                    UPDT_LOG_ERR("fail to unlock boot partition");
                    return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Restore);
                case BootMediaMount::Remounted::StillMounted:
                    // What a read-back sees through the old mount is the cache, not the
                    // medium: the pass proves nothing.
                    UPDT_LOG_ERR("boot partition still mounted (busy), no read-back in pass %d",
                                 pass);
                    break;
                case BootMediaMount::Remounted::Fresh:
                    if (KELOBootVerifyPatch(kBootMountPoint) == 0) {
                        return Exit::None;
                    }
                    break;
            }
            UPDT_LOG_ERR("failed to verify images, retry %d", pass);
            if (UPDTGroupUpdate) {
                return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Restore);
            }
            if (pass + 1 >= kVerifyPasses) {
                return Fail(UPDT_ERR_BOOT_MEDIA, 'P', Exit::Rollback);
            }
        }
    }

    Exit StagingPhase() {
        UPDTSetProgress('C', 0);
        letter_ = 'C';
        if (!UPDTGroupUpdate) {
            bool migration = !options_.smallUpdate || options_.migrationBackup;
            if (migration && !TLIBCConfIsUsbPod() && UPDTBackupRecoverPatch() != 0 &&
                TLIBCConfSupportDualHead()) {
                UPDT_LOG_ERR("Failed to backup image");
                return Fail(UPDT_ERR_MIGRATION_BACKUP, 'C', Exit::Rollback);
            }
            if (!options_.smallUpdate) {
                if (UPDTStageSystemArchive(patch_, options_.extractArchive) != 0) {
                    return Fail(UPDT_ERR_STAGE_ARCHIVE, 'C', Exit::Rollback);
                }
                UPDTStagePayloads(patch_);
            }
        }
        if (UPDTGroupUpdate || options_.smallUpdate) {
            UPDTStageSasTool();
        }
        UPDTSetProgress('C', 100);
        return Exit::None;
    }

    void Rollback() {
        if (skipRollback_ || UPDTGroupUpdate) {
            return;
        }
        BootMediaMount boot(BootMediaMount::Partition::Boot);
        if (!boot.Mount()) {
            UPDT_LOG_ERR("fail to rollback flash (mount)");
            rollbackKeepsBackup_ = true;
            return;
        }
        // Until the restored set verifies, the backup directory holds the only good copy of
        // the old images: removing it would lose them for good.
        if (!RollBackByRecord(boot)) {
            UPDT_LOG_ERR("keep %s/%s: the restored boot partition does not verify", UPDTVolumePath,
                         kBootBackupDirName);
            rollbackKeepsBackup_ = true;
        }
        boot.Unmount();
        if (!RollBackFactory()) {
            rollbackKeepsBackup_ = true;
        }
        UPDTCleanStaged();
    }

    // The backup goes back by the record, never by this run's table: the record also holds
    // the rows an earlier run backed up whose backup this run kept.
    bool RollBackByRecord(BootMediaMount &boot) {
        WriteRecordStep("rollback");
        MediumRestore restore = UPDTPutMediumBack(boot, record_, kBootMedium, kVerifyPauseSeconds);
        if (!restore.allRestored) {
            UPDT_LOG_ERR("fail to rollback flash (restore)");
        }
        return restore.holdsOld;
    }

    // The factory partition's backed-up files go back as the boot partition's do, once the
    // boot partition is unmounted: the two never share the mount point at once.
    bool RollBackFactory() {
        if (!UPDTRecordCovers(record_, kFactoryMedium)) {
            return true;
        }
        BootMediaMount factory(BootMediaMount::Partition::Factory);
        if (!factory.Mount()) {
            UPDT_LOG_ERR("fail to rollback the factory partition (mount)");
            return false;
        }
        if (!UPDTPutMediumBack(factory, record_, kFactoryMedium, 0).holdsOld) {
            UPDT_LOG_ERR("keep %s: the restored factory partition does not verify",
                         UPDTBootBackupPath().c_str());
            return false;
        }
        return true;
    }

    // Every medium holds the new set and the staged files are on the disk: the record says
    // the update is done before the backup goes, so a run killed while it goes finds no
    // record that claims a backup. Where that cannot be written the backup and the record
    // stay, and the next run finds the new set installed and finishes.
    void FinishRecord() {
        if (!WriteRecordStep("done")) {
            rollbackKeepsBackup_ = true;
        }
    }

    void RemoveBackup() {
        // A rollback that could not mount keeps the staged files and the backup; one that
        // could not put a backed-up file back keeps the backup.
        if (rollbackKeepsBackup_) {
            return;
        }
        if (recordActive_) {
            // A failed run that rolled nothing back (no boot media written, or a group
            // update) leaves the unfinished update's backup and record to the run that
            // finishes or rolls it back.
            if (code_ != 0 && (skipRollback_ || UPDTGroupUpdate)) {
                return;
            }
            UPDTRemoveBackupAndRecord();
            return;
        }
        (void)UPDTRemoveBackup();
    }

    void Restore() {
        if (fchdir(saved_.get()) != 0) {
            code_ = UPDT_ERR_RESTORE_CWD;
        }
        saved_.reset();
    }

    void Report() {
        UPDTResetServiceReason();
        char text[64];
        snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", code_);
        UPDT_LOG_ERR("%s", text);
        UPDTWriteLog(text);
    }

    const UpdateOptions &options_;
    std::string programPath_;
    kelo::UniqueFd saved_;
    char letter_ = 'A';
    int code_ = 0;
    bool skipRollback_ = false;
    bool rollbackKeepsBackup_ = false;
    // A record of an unfinished update is on the volume: written by this run, or that of an
    // earlier run whose new set this run found installed.
    bool recordActive_ = false;
    UpdateRecord record_;
    PatchTable table_ = kPatchTemplate;
    PatchVersionInfo patch_{};
};

}  // namespace

int UPDTRunUpdate(const UpdateOptions &options, const char *programPath) {
    return UpdateRun(options, programPath).Run();
}
