// The simulated appliance: runs a command inside fresh mount, IPC, UTS, PID and network
// namespaces (loopback only) laid out like an appliance, with real loop-device partitions and
// volumes, kernel files as plain files, and every syslog line captured. Needs root. Nothing the
// command writes reaches the host's system trees: writes land in the appliance's work directory,
// where the test reads them afterwards.
//
// Teardown order: the namespace's first process ends, which takes every mount and the IPC
// namespace with it; then the loop devices are detached (they are also set to clear
// themselves when the last holder goes, so a killed test leaves none behind); then the work
// directory is removed.
#ifndef KELOSIM_APPLIANCE_H
#define KELOSIM_APPLIANCE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelosim {

// A file laid down in the appliance before the first run. Exactly one of content, hostSource
// (a host file copied in) or symlinkTarget is used; directory makes an empty directory.
struct FileSpec {
    std::string path;  // absolute appliance path, or relative inside a partition or volume
    std::string content;
    std::string hostSource;
    std::string symlinkTarget;
    bool directory = false;
    mode_t mode = 0644;
    uid_t owner = 0;  // another user's file where trust depends on the owner
};

// A file system on a loop device. For boot partitions the device is "/dev/<name>".
struct PartitionSpec {
    std::string name;    // "keloboot1", "sda1", "md2"
    std::string fsType;  // "vfat", "ext2", "ext4"; empty leaves it unformatted
    std::uint64_t sizeMiB = 16;
    std::vector<FileSpec> files;  // paths relative to the file system's root
    // A partition of a system disk only: its place in 512-byte sectors (0: 1 MiB after the
    // previous one; sectors 0: sizeMiB), its type id in hexadecimal ("5" makes an extended
    // partition, and the partitions after it are its logical partitions, numbered from 5),
    // and its boot flag.
    std::uint64_t startSector = 0;
    std::uint64_t sectors = 0;
    std::string typeId = "83";
    bool bootable = false;
};

// A data volume: a real file system of the given size, mounted at mountPoint from inside the
// appliance through the device node, so "/proc/mounts" names it as an appliance would.
// fsType "tmpfs" makes a tmpfs of that size instead of a loop device.
struct VolumeSpec {
    std::string mountPoint = "/volume1";
    std::string device = "/dev/md2";
    std::string fsType = "ext4";
    std::uint64_t sizeMiB = 64;
    bool readOnly = false;
    std::vector<FileSpec> files;  // relative to the volume's root
};

// A system disk "/dev/<name>" with a real DOS partition table; partition i is
// "/dev/<name><i>" (an extended partition gets no node of its own).
struct DiskSpec {
    std::string name = "sda";
    std::vector<PartitionSpec> partitions;  // their names are ignored: sda1, sda2, ...
};

struct ApplianceSpec {
    // Where the command runs: in namespaces on this machine's kernel, or in a virtual machine
    // on Debian's kernel (real vfat and device-mapper; the host's tree over 9p, the
    // partitions and volumes as its disks). Results read back the same way.
    enum class Machine { Namespaces, Virtual };
    Machine machine = Machine::Namespaces;
    std::vector<FileSpec> files;                // laid into the appliance's root
    std::map<std::string, std::string> kernel;  // "/proc/sys/kernel/<name>" contents
                                                // (without "kelo_install_flag", the
                                                // simulator plays the kernel's count)
    // The install flag "/proc/sys/kernel/kelo_install_flag", unless kernel names it: counted
    // (the simulator plays the kernel's count of its "1" and "0" writes), absent, or present
    // with every write refused (ENOSPC).
    enum class InstallFlag { Counted, Absent, Unwritable };
    InstallFlag installFlag = InstallFlag::Counted;
    bool initrd = true;  // "/initrd" exists (false: network install)
    std::string hostname = "kelosim";
    std::vector<PartitionSpec> bootPartitions;  // "/dev/<name>"
    std::vector<VolumeSpec> volumes;
    std::optional<DiskSpec> systemDisk;
    std::vector<std::string> hostBinds;  // host directories visible read-only inside

    // An installed appliance: "/dev/keloboot1" (vfat, or ext2 on a kernel without vfat) and
    // "/dev/keloboot2" (ext2), a system disk "/dev/sda" with a system partition, "/volume1"
    // (ext4 on "/dev/md2"), and the stand-ins "/usr/bin/cksum" and "/sbin/sfdisk".
    static ApplianceSpec Standard(Machine machine = Machine::Namespaces);
};

struct SyslogLine {
    int severity = 0;  // LOG_ERR, LOG_DEBUG ...
    int facility = 0;
    std::string ident;
    std::string message;
};

struct SemaphoreSet {
    key_t key = 0;
    int id = 0;
    std::vector<int> values;
};

struct RunOptions {
    std::string cwd = "/";
    std::map<std::string, std::string> env;  // added to the appliance's clean environment
    std::chrono::seconds timeout{120};
    std::string argv0;  // the command's argument 0, when not its path
    // Virtual appliance only: every writable partition and volume (not a system disk) behind
    // the kernel's write log, each log beside its starting image (BlockLogs).
    bool logBlocks = false;
};

struct RunResult {
    int waitStatus = -1;  // of the command, as waitpid gives it
    bool timedOut = false;
    std::string out;  // standard output
    std::string err;  // standard error
    std::vector<SyslogLine> syslog;
    std::string mountsAfter;  // "/proc/mounts" of the appliance when the command ended
    std::vector<SemaphoreSet> semaphoresAfter;
    std::string installFlagWrites;  // bytes written to the install flag during the run
    // Calls of "/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe", "reboot", "poweroff" and
    // "/sbin/hwclock" in order, each its argument vector: in an appliance these are stand-ins
    // that record and fail, unless the layout lays a file of its own at that path.
    std::vector<std::vector<std::string>> hostCalls;

    bool Exited() const;
    int ExitCode() const;  // -1 unless the command exited normally
    // Messages (with their prefix) in the order they were logged; severity < 0 takes all.
    std::vector<std::string> Messages(int severity = -1) const;
    // True when a logged message contains text.
    bool Logged(const std::string &text, int severity = -1) const;
};

void GuestRun(const std::string &work);  // vm_guest.h

class Appliance {
  public:
    // Creates the images, file systems and work directory. Throws std::runtime_error with a
    // clear reason when the appliance cannot be built on this machine.
    explicit Appliance(ApplianceSpec layout);
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Runs argv (argv[0] an absolute appliance path) in fresh namespaces over the appliance's
    // persistent state: files, partitions and volumes keep what earlier runs wrote; the IPC
    // namespace (semaphores) is new each run. Afterwards the partitions' and volumes' content
    // is copied out for reading.
    // Throws when a sanitizer wrote a report during the run (every command gets a log_path
    // in ASAN_OPTIONS and UBSAN_OPTIONS), so no test passes over one, whatever it asserts.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &options = {});

    // Reads a file as the appliance saw it after the last run: "/tmp", "/run",
    // "/proc/sys/kernel", a volume's mount point, "/dev/<partition>/<path>" for a
    // partition's content, anything else through the root overlay.
    std::optional<std::string> ReadFile(const std::string &path) const;
    std::string ReadFileOrEmpty(const std::string &path) const;
    bool Exists(const std::string &path) const;
    // Where an appliance path lives on the host (see ReadFile).
    std::string HostPath(const std::string &path) const;
    // Lays a file down between runs (root, "/tmp", kernel files; not inside file systems).
    void WriteFile(const FileSpec &file);
    // Replaces a file inside a partition or volume between runs ("/dev/keloboot2" or
    // "/volume1" as device, the path relative to its root).
    void WriteDeviceFile(const std::string &device, const FileSpec &file);

    const std::string &WorkDir() const;
    // The write logs of the last run with logBlocks: per device name, its image as the run
    // found it and the log of every write, flush and mark the run made to it.
    struct BlockLog {
        std::string startImage;
        std::string log;
        std::string fsType;
    };
    std::map<std::string, BlockLog> BlockLogs() const;
    // With them, the trace of the bios the logged devices were given, in the order the
    // guest's kernel was given them, among the same sync marks (vm_issue_trace.h has its
    // form); "" when the last run kept none.
    std::string BlockIssueTrace() const;
    // The file system the appliance made on "/dev/<name>" ("vfat", "ext2" ...; empty for none).
    std::string FileSystemType(const std::string &device) const;
    // Where a partition's or volume's image lies (to lay a state back between runs).
    std::string ImagePath(const std::string &device) const;
    // The kernel's count of boot-media users: "1" writes minus "0" writes over all runs.
    // Simulated unless the layout gives "kelo_install_flag" a content of its own.
    long InstallFlagCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend void GuestRun(const std::string &work);
};

// Whether this machine's kernel can mount a file system of the type ("vfat", "ext2" ...).
bool KernelSupports(const std::string &fsType);

// The build directory of the project, visible inside every appliance at the same path (but
// for an installed simulator's).
std::string BuildDir();
// The source directory of the project, visible inside every appliance at the same path (but
// for an installed simulator's).
std::string SourceDir();
// A program the simulator lays into appliances: a stand-in of tools/standins ("cksum",
// "sfdisk", "kelopkg") or the host stand-in ("kelosim_host_standin"). The one installed with
// this program, when it was installed with its helpers; else the build's own.
std::string HelperProgram(const std::string &name);

}  // namespace kelosim

#endif
