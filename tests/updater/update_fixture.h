// An installed appliance with a release unpacked in "/volume1/upd@te", for end-to-end runs of
// the update.
#ifndef TESTS_UPDATER_UPDATE_FIXTURE_H
#define TESTS_UPDATER_UPDATE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "checksum_fixture.h"
#include "updater_appliance.h"

namespace updater_test {

inline const std::string kInstalledVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2.3\"\n"
    "buildnumber=\"25556\"\n";
inline const std::string kInstalledInfo =
    "unique=\"kelo_x86_ovx1000\"\nos_name=\"OVX\"\nsupport_emmc_boot=\"no\"\n";
inline const std::string kReleaseVersion =
    "unique=\"kelo_x86_ovx1000\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
    "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\nextractsize=\"4096\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n";
// On the boot partition before the update.
inline const std::string kZImage = "kernel image of the installed release";
inline const std::string kRamdisk = "ramdisk of the installed release";
inline const std::string kGrubCksum = "grub checksum list of the installed release";
inline const std::string kBootList = Entry("zImage", kZImage, 3) + Entry("rd.gz", kRamdisk, 7) +
                                     Entry("grub_cksum.kelo", kGrubCksum, 5);
// In the release.
inline const std::string kNewZImage = "kernel image of the new release, a little longer";
inline const std::string kNewRamdisk = "ramdisk of the new release";
inline const std::string kNewGrubCksum = "grub checksum list of the new release";

inline constexpr char kReleaseDir[] = "/volume1/upd@te";
inline constexpr char kUpdaterInRelease[] = "/volume1/upd@te/updater";
inline constexpr char kReleaseList[] = "upd@te/checksum.kelo";

inline std::string HostFileContent(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline kelosim::FileSpec *FindFile(std::vector<kelosim::FileSpec> &files, const std::string &path) {
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const kelosim::FileSpec &file) { return file.path == path; });
    return it == files.end() ? nullptr : &*it;
}

// The data as a release's system archive holds it: an xz stream, made by the host's xz. Small
// data only (it passes through a pipe before the output is read).
inline std::string XzCompressed(const std::string &data) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/xz", "xz", "-c", "-1", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    bool written = write(in[1], data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(in[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
    EXPECT_TRUE(written && exited) << "xz failed";
    return result;
}

// Lays name into the release directory and a line for it into the release's checksum.kelo
// under each name of listedAs (the names its lines are taken by).
inline void AddReleaseFile(kelosim::ApplianceSpec &layout, const std::string &name,
                           const std::string &content, const std::vector<std::string> &listedAs) {
    auto &volume = layout.volumes[0].files;
    volume.push_back({.path = "upd@te/" + name, .content = content});
    for (const auto &listed : listedAs) {
        FindFile(volume, kReleaseList)->content += Entry(listed, content, 2);
    }
}

// The vendor file as a release carries it: "vender", installed on the boot partition as
// "vendor". The boot partition's list takes its "vendor" line, the recovery copy (which keeps
// the release's name) its "vender" line.
inline void AddReleaseVender(kelosim::ApplianceSpec &layout, const std::string &content) {
    AddReleaseFile(layout, "vender", content, {"vendor", "vender"});
}

inline void RemoveReleaseFile(kelosim::ApplianceSpec &layout, const std::string &name) {
    auto &volume = layout.volumes[0].files;
    std::erase_if(volume,
                  [&](const kelosim::FileSpec &file) { return file.path == "upd@te/" + name; });
}

// The boot partition holds images and a list they verify against; the release carries new
// images and a checksum list with a line for each of its patch files (the program and its
// VERSION too, for the recovery copy).
inline kelosim::ApplianceSpec UpdateAppliance() {
    kelosim::ApplianceSpec layout = kelosim::ApplianceSpec::Standard();
    layout.files.push_back({.path = "/etc.defaults/VERSION", .content = kInstalledVersion});
    layout.files.push_back({.path = "/etc.defaults/keloinfo.conf", .content = kInstalledInfo});
    auto &boot = layout.bootPartitions[1].files;
    boot.push_back({.path = "zImage", .content = kZImage});
    boot.push_back({.path = "rd.gz", .content = kRamdisk});
    boot.push_back({.path = "grub_cksum.kelo", .content = kGrubCksum});
    boot.push_back({.path = "checksum.kelo", .content = kBootList});
    boot.push_back({.path = "i211Tools.tgz", .content = "obsolete"});
    auto &volume = layout.volumes[0].files;
    volume.push_back({.path = "upd@te/updater", .hostSource = UPDATER_BIN, .mode = 0755});
    volume.push_back(
        {.path = kReleaseList, .content = Entry("updater", HostFileContent(UPDATER_BIN), 100)});
    AddReleaseFile(layout, "VERSION", kReleaseVersion, {"VERSION"});
    AddReleaseFile(layout, "zImage", kNewZImage, {"zImage"});
    AddReleaseFile(layout, "rd.gz", kNewRamdisk, {"rd.gz"});
    AddReleaseFile(layout, "grub_cksum.kelo", kNewGrubCksum, {"grub_cksum.kelo"});
    // The root partition takes the recovery copy, the program among it: room for a sanitized
    // build too.
    struct stat st {};
    std::uint64_t programMiB =
        stat(UPDATER_BIN, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) >> 20 : 0;
    auto &root = layout.systemDisk->partitions[0];
    root.sizeMiB = std::max<std::uint64_t>(root.sizeMiB, 2 * programMiB + 32);
    return layout;
}

// ---- Either appliance ---------------------------------------------------------------------

// The tests that prove the boot media run in both appliances: in namespaces on this machine's
// kernel, and in the virtual one on Debian's, where the factory partition is vfat for real.
using Machine = kelosim::ApplianceSpec::Machine;

inline kelosim::ApplianceSpec On(Machine machine, kelosim::ApplianceSpec layout) {
    layout.machine = machine;
    if (machine == Machine::Virtual && !layout.bootPartitions.empty() &&
        layout.bootPartitions[0].name == "keloboot1") {
        layout.bootPartitions[0].fsType = "vfat";
    }
    return layout;
}

class OnBothMachines : public ::testing::TestWithParam<Machine> {};

inline std::string MachineName(const ::testing::TestParamInfo<Machine> &info) {
    return info.param == Machine::Virtual ? "Virtual" : "Namespaces";
}

#define INSTANTIATE_ON_BOTH_MACHINES(Suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(                                                                     \
        , Suite,                                                                                  \
        ::testing::Values(::updater_test::Machine::Namespaces, ::updater_test::Machine::Virtual), \
        ::updater_test::MachineName)

// ---- The boot loader on the factory partition --------------------------------------------

inline const std::string kNewBootLoader = "boot loader of the new release";
inline const std::string kNewOldModelLoader = "boot loader of the new release, older models";
inline const std::string kOldBootLoader = "boot loader as installed";

inline std::string GrubVersionFile(const std::string &version) {
    return "GRUB_VERSION=" + version + "\n";
}

// The release's boot loader: "KeloBootLoader.efi" and "grub.oldmodel", each with its line in
// the release's list, and "GRUB_VER" with grubVersion unless that is empty.
inline void AddReleaseBootLoader(kelosim::ApplianceSpec &layout, const std::string &grubVersion) {
    AddReleaseFile(layout, "KeloBootLoader.efi", kNewBootLoader, {"KeloBootLoader.efi"});
    AddReleaseFile(layout, "grub.oldmodel", kNewOldModelLoader, {"grub.oldmodel"});
    if (!grubVersion.empty()) {
        AddReleaseFile(layout, "GRUB_VER", GrubVersionFile(grubVersion), {});
    }
}

// The factory partition as installed: a boot loader that verifies against its list in
// "EFI/boot/", and "GRUB_VER" with grubVersion unless that is empty.
inline void SetFactoryPartition(kelosim::ApplianceSpec &layout, const std::string &grubVersion) {
    auto &factory = layout.bootPartitions[0].files;
    factory.push_back({.path = "EFI/boot/KeloBootLoader.efi", .content = kOldBootLoader});
    factory.push_back({.path = "EFI/boot/checksum.kelo",
                       .content = Entry("KeloBootLoader.efi", kOldBootLoader, 1)});
    if (!grubVersion.empty()) {
        factory.push_back({.path = "GRUB_VER", .content = GrubVersionFile(grubVersion)});
    }
}

// The model as the kernel gives it (none when empty) and the installed build number.
inline void SetHardware(kelosim::ApplianceSpec &layout, const std::string &model,
                        const std::string &build) {
    if (!model.empty()) {
        layout.kernel["kelo_hw_version"] = model;
    }
    auto *version = FindFile(layout.files, "/etc.defaults/VERSION");
    version->content = std::regex_replace(version->content, std::regex("buildnumber=\"[0-9]*\""),
                                          "buildnumber=\"" + build + "\"");
}

// ---- Running the update and reading what it left -------------------------------------------

inline constexpr key_t kBootSemKey = 0x09335808;
inline constexpr char kProgress[] = "/tmp/update.progress";
inline constexpr char kUpdateLog[] = "/var/log/keloupdate.log";
inline constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// What a test asks of the call recorder (see tools/callrec/call_recorder.h) besides the recording.
struct Recording {
    std::string before;       // a shell command run first, in the same shell
    std::string via;          // the program started through this command, which takes the
                              // recorder's assignments as env does ("env --block-signal")
    std::string atSleep;      // a shell command run at every skipped pause
    int failMount = 0;        // the mount call (counted from 1) that fails with EIO; no other does
    int busyUmount = 0;       // the unmount call (counted from 1) that fails with EBUSY
    std::string failFsync;    // the path whose fsync fails with EIO
    int failFsyncNth = 0;     // only its Nth fsync (counted from 1); 0: every one
    std::string killAt;       // "KIND:N": the kill point (see call_recorder.h)
    std::string failWrite;    // "PLACE:N:ERRNO": the write that fails (see call_recorder.h)
    std::string vfat;         // the partitions' devices the program is told are vfat, separated
                              // by commas ("/dev/keloboot2", "/dev/keloboot1,/dev/keloboot2")
    int killAfterMs = 0;      // a SIGKILL from outside after this many milliseconds
    bool again = false;       // then the program once more in the same appliance session
                              // (mounts and "/run" as the first run left them), unrecorded kill
    std::string after;        // a shell command run once the program has ended, before the
                              // appliance ends and with it whatever the program left running
    bool logBlocks = false;   // the virtual appliance logs every write to the media (BlockLogs)
    bool pointTimes = false;  // a "time KIND N NANOSECONDS" line after each point
};

// The real binary from its release directory, with the call recorder preloaded: its mounts,
// pauses, progress records and lock at exit land in "/tmp/calls" (read with Calls), and the
// pauses of whole seconds are skipped. The library is loaded before a sanitized program's
// runtime, which must accept that.
inline kelosim::RunResult Update(kelosim::Appliance &appliance,
                                 const std::vector<std::string> &args,
                                 const Recording &recording = {}) {
    std::string run = std::string("LD_PRELOAD=") + CALL_RECORDER_LIB +
                      " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
    std::string script = recording.before + "\nrm -f /tmp/calls /tmp/calls.writes; ";
    if (recording.killAfterMs == 0 && !recording.again && recording.after.empty()) {
        // The assignments go to the program through the command in between, which must
        // take them as env does: the recorder loads into the program only.
        script += recording.via.empty() ? run + " exec \"$0\" \"$@\""
                                        : "exec " + recording.via + " " + run + " \"$0\" \"$@\"";
    } else {
        // The shell's status is the first run's wait status as the shell tells it (128 + the
        // signal for a killed one), or the second run's exit status.
        const std::string start = recording.via.empty() ? run : recording.via + " " + run;
        script += start + " \"$0\" \"$@\" & p=$!; ";
        if (recording.killAfterMs > 0) {
            char seconds[32];
            snprintf(seconds, sizeof seconds, "%d.%03d", recording.killAfterMs / 1000,
                     recording.killAfterMs % 1000);
            script += std::string("(sleep ") + seconds + "; kill -KILL $p 2>/dev/null) & ";
        }
        script += "wait $p; s=$?; ";
        if (recording.again) {
            script += "echo \"first run $s\" >&2; " + run +
                      " CALL_RECORDER_KILL_AT= \"$0\" \"$@\"; s=$?; ";
        }
        script += recording.after + "\nexit $s";
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", script, kUpdaterInRelease};
    argv.insert(argv.end(), args.begin(), args.end());
    kelosim::RunOptions options;
    options.env["CALL_RECORDER_FILE"] = "/tmp/calls";
    if (!recording.atSleep.empty()) {
        options.env["CALL_RECORDER_AT_SLEEP"] = recording.atSleep;
    }
    if (recording.failMount > 0) {
        options.env["CALL_RECORDER_FAIL_MOUNT"] = std::to_string(recording.failMount);
    }
    if (recording.busyUmount > 0) {
        options.env["CALL_RECORDER_BUSY_UMOUNT"] = std::to_string(recording.busyUmount);
    }
    if (!recording.failFsync.empty()) {
        options.env["CALL_RECORDER_FAIL_FSYNC"] = recording.failFsync;
        options.env["CALL_RECORDER_FAIL_FSYNC_NTH"] = std::to_string(recording.failFsyncNth);
    }
    if (recording.pointTimes) {
        options.env["CALL_RECORDER_POINT_TIMES"] = "1";
    }
    if (!recording.killAt.empty()) {
        options.env["CALL_RECORDER_KILL_AT"] = recording.killAt;
    }
    if (!recording.failWrite.empty()) {
        options.env["CALL_RECORDER_FAIL_WRITE"] = recording.failWrite;
    }
    if (!recording.vfat.empty()) {
        options.env["CALL_RECORDER_VFAT"] = recording.vfat;
    }
    options.logBlocks = recording.logBlocks;
    kelosim::RunResult r = appliance.Run(argv, options);
    // The recorder writes at least its line at exit: without the file nothing was recorded,
    // and no assertion on the recording could be trusted. A kill from outside may come before
    // the program has even loaded it.
    EXPECT_TRUE(appliance.Exists("/tmp/calls") || recording.killAfterMs > 0)
        << "the call recorder did not load\n"
        << r.err;
    return r;
}

// The recorded lines of the last run that start with one of the prefixes, in order.
inline std::vector<std::string> Calls(const kelosim::Appliance &appliance,
                                      const std::vector<std::string> &prefixes) {
    std::istringstream in(appliance.ReadFileOrEmpty("/tmp/calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        for (const auto &prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                calls.push_back(line);
                break;
            }
        }
    }
    return calls;
}

// Whatever the outcome, the run leaves the boot medium unmounted and the lock free. The
// semaphore after the run shows only that nobody alive holds it (the kernel undoes what a
// holder kept when it exits); the lock as the program left is in the recording, when the
// run was recorded.
inline void ExpectBootMediaReleased(const kelosim::RunResult &r,
                                    const kelosim::Appliance &appliance) {
    if (appliance.Exists("/tmp/calls")) {
        EXPECT_EQ(Calls(appliance, {"exit boot-sem "}),
                  std::vector<std::string>{"exit boot-sem 1"});
    }
    EXPECT_EQ(r.mountsAfter.find(" /tmp/bootmnt "), std::string::npos) << r.mountsAfter;
    EXPECT_EQ(r.mountsAfter.find(" /tmpRoot "), std::string::npos) << r.mountsAfter;
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
    for (const auto &set : r.semaphoresAfter) {
        if (set.key == kBootSemKey) {
            EXPECT_EQ(set.values, std::vector<int>{1});
        }
    }
}

// The record as a reader takes it: letter and value; older bytes after it are ignored.
inline std::string Record(const kelosim::Appliance &appliance) {
    std::smatch m;
    std::string bytes = appliance.ReadFileOrEmpty(kProgress);
    return std::regex_search(bytes, m, std::regex("^([A-Z]:-?[0-9]+):      ")) ? m[1].str() : bytes;
}

inline std::string LastLogLine(const kelosim::Appliance &appliance) {
    std::string log = appliance.ReadFileOrEmpty(kUpdateLog);
    if (!log.empty() && log.back() == '\n') {
        log.pop_back();
    }
    std::size_t tab = log.rfind('\t');
    return tab == std::string::npos ? log : log.substr(tab + 1);
}

inline void ExpectFailure(const kelosim::RunResult &r, const kelosim::Appliance &appliance,
                          int code, const std::string &progress) {
    EXPECT_EQ(r.ExitCode(), code) << r.err;
    EXPECT_EQ(Record(appliance), progress);
    EXPECT_EQ(LastLogLine(appliance),
              "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
    EXPECT_TRUE(
        r.Logged("Failed to accomplish the update! (errno = " + std::to_string(code) + ")"));
    ExpectBootMediaReleased(r, appliance);
}

}  // namespace updater_test

#endif
