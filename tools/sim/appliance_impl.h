// What the simulator's own sources share and the tests never see: the appliance's state and
// the helpers its parts are built from, each group under the file that defines it.
#ifndef KELOSIM_APPLIANCE_IMPL_H
#define KELOSIM_APPLIANCE_IMPL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/owners.h"
#include "loop_device.h"

namespace kelosim {

namespace detail {

// host_files.cpp: files on the host side of the appliance.
std::runtime_error Fail(const std::string &what);  // what, with errno's reason
void WriteWhole(const std::string &path, const std::string &content, mode_t mode);
std::optional<std::string> ReadWhole(const std::string &path);
std::string ResolveHostLinks(const std::string &path);
bool StartsWithDir(const std::string &path, const std::string &dir);
void LayFileAt(const std::filesystem::path &target, const FileSpec &file);
void LayFile(const std::string &base, const FileSpec &file);
void MakeNode(const std::string &path, mode_t type, dev_t device);

// mounts.cpp: mounts and namespaces.
void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data = {});
void BindReadOnly(const std::string &source, const std::string &target);
void InPrivateMountNamespace(const std::string &errorFile, const std::function<void()> &fn);
void BringUpLoopback();

// helper_programs.cpp: where the simulator's own programs are.
std::string InstalledHelperDir();
bool Installed();

// work_dir.cpp
bool KeepWorkDir();

}  // namespace detail

struct Appliance::Impl {
    // A file system on a loop device (or a tmpfs volume) of the appliance.
    struct Device {
        std::string name;  // appliance node is "/dev/<name>"; after-run copy dir name
        std::string fsType;
        std::uint64_t sizeMiB = 0;
        std::string hostNode;  // node outside the appliance, for populating and copying
        dev_t number = 0;
        bool block = true;       // false: a tmpfs volume
        std::string mountPoint;  // volumes only
        bool readOnly = false;
        std::string disk;   // the image "images/<disk>.img" that holds it
        int partition = 0;  // its number on that disk; 0: the whole image
    };

    ApplianceSpec layout;
    std::string work;
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::vector<Device> devices;
    kelo::UniqueFd syslogSocket;
    kelo::UniqueFd installFlag;  // the kernel's side of the install flag, when simulated
    kelo::UniqueFd workLock;     // held while the appliance lives
    long installFlagCount = 0;
    dev_t logControl = 0;  // the virtual appliance's device-mapper control, for the log marks
    // The guest kernel's trace marker, where the log marks go too, so that the trace of the
    // writes the logged disks were given lines up with them ("/dev/kelosim-issue-marks").
    std::string issueMarks;

    std::string W(const std::string &rel) const { return work + "/" + rel; }

    // work_dir.cpp
    static void SweepAbandonedWorkDirs(const std::string &root);
    void CreateWorkDir();

    // teardown.cpp
    void TearDown(bool keepWork);

    // kernel_folder.cpp: the simulated "/proc/sys/kernel" and the install flag's count.
    void LayKernelFiles();
    void ReadInstallFlagWrites(RunResult &result);

    // devices.cpp: partitions and volumes on loop devices (or tmpfs).
    void AddDevices();
    std::string FormatImage(const std::string &path, const std::string &fsType,
                            const std::string &label);
    std::string MakeImage(const std::string &name, std::uint64_t sizeMiB);
    void AddLoopFileSystem(const PartitionSpec &part, bool isVolume, const VolumeSpec *vol);
    void Populate(const Device &dev, const std::vector<FileSpec> &files);
    // vfat_image.cpp
    void LayVfatFiles(const std::string &image, const std::vector<FileSpec> &files);
    void CopyOut();

    // system_disk.cpp
    void AddDisk(const DiskSpec &disk);

    // appliance_files.cpp: appliance paths on the host, and files laid before a run.
    std::string RootPathFor(const std::string &path) const;
    void LayRootFile(const FileSpec &file);
    void LayInitrd();

    // helper_programs.cpp
    void LayHostStandins();

    // syslog_capture.cpp
    void CreateSyslogSocket();
    void DrainSyslog(std::vector<SyslogLine> &lines);

    // appliance_root.cpp: the appliance's root, mounted inside its namespaces.
    void SetUpRoot();
    void MountOverlayRoot(const std::string &root);
    void MakeDevFolder(const std::string &root);
    void MountProc(const std::string &root);
    void MountTmpfsVolumes(const std::string &root);

    // init_process.cpp: the appliance's first process and the command it starts.
    [[noreturn]] void InitMain(const std::vector<std::string> &argv, const RunOptions &opts,
                               int outFd, int errFd);
    [[noreturn]] void StartCommand(const std::vector<std::string> &argv, const RunOptions &opts,
                                   int outFd, int errFd);
    void EnterRoot(const std::string &cwd);

    // run_records.cpp: what a run leaves in the work directory, written and read back.
    void CaptureMounts();
    void RecordRun(int commandStatus);
    void ReadRecords(RunResult &result) const;

    // run.cpp
    void ClearRunState();
    // The command in the appliance's namespaces on this kernel, with its syslog lines and
    // install-flag writes.
    void RunCommand(const std::vector<std::string> &argv, const RunOptions &options,
                    RunResult &result);
    pid_t StartRelay(const std::vector<std::string> &argv, const RunOptions &options, int out,
                     int err);
    [[noreturn]] void RelayMain(pid_t parent, const std::vector<std::string> &argv,
                                const RunOptions &options, int out, int err);
    // Sets result.timedOut when the relay overran the timeout and was killed.
    void AwaitRelay(pid_t relay, std::chrono::seconds timeout, RunResult &result);
    void ThrowOnSanitizerReports(const std::vector<std::string> &argv) const;

    // vm_host.cpp: the same run in the virtual appliance (a virtual machine on Debian's
    // kernel); vm_guest.cpp: its side inside the machine.
    void RunVirtual(const std::vector<std::string> &argv, const RunOptions &options,
                    RunResult &result);
    void CountInstallFlagWrites(const std::string &writes);
};

}  // namespace kelosim

#endif
