/*
 * Lays two partition images out on a fresh GPT disk, boots it in QEMU under UEFI firmware, and
 * reads from the serial log what the loader and the ramdisk printed. BootImages works in a fixed
 * order: size the disk file, write the table, copy the images in, add the starter EFI program,
 * then fork QEMU, wait and match. The disk and both logs have fixed names in the caller's
 * directory, so boots that run at the same time need directories of their own.
 */
#include "vm_boot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <vector>

#include "appliance_impl.h"
#include "host_exec.h"
#include "vm_machine.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

constexpr const char kQemu[] = "/usr/bin/qemu-system-x86_64";
constexpr const char kFirmware[] = "/usr/share/ovmf/OVMF.fd";
// GRUB runs out of memory below 272 MiB.
constexpr const char kMemory[] = "512";
// Partition bounds are counted in sectors, while dd and mcopy are given bytes, so offsets are
// multiplied by this on the way to them.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFirst = 2048;  // the first partition's sector: 1 MiB in

// Rounds up, so a partly filled last sector is still covered: 1000 bytes give (1000 + 511) / 512 =
// 2.
std::uint64_t Sectors(const std::string &image) {
    return (fs::file_size(image) + kSector - 1) / kSector;
}

// Copies the image into disk at the sector.
void Place(const std::string &image, const std::string &disk, std::uint64_t sector) {
    // seek_bytes makes seek count bytes although bs is 1M. notrunc keeps what lies behind the
    // copied part, and sparse skips blocks of zeros, which is right only because the disk was just
    // made and reads as zeros there.
    RunHostTool({"dd", "if=" + image, "of=" + disk, "bs=1M", "oflag=seek_bytes",
                 "seek=" + std::to_string(sector * kSector), "conv=notrunc,sparse", "status=none"});
}

std::string Found(const std::string &text, const std::string &pattern) {
    // The match points into text, so the group is copied out as a string; no match gives "".
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

}  // namespace

std::string BootAsset(const std::string &name) {
    const std::string path = BuildDir() + "/tools/vm/boot/" + name;
    if (access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error("kelosim: no " + path +
                                 " (the build makes it from Debian's kernel, GRUB's EFI images "
                                 "and OVMF, which scripts/setup installs)");
    }
    return path;
}

BootOutcome BootImages(const std::string &factoryImage, const std::string &bootImage,
                       const std::string &dir, std::chrono::seconds timeout) {
    // Checked before any work, so missing firmware is reported by name instead of as a QEMU that
    // merely failed.
    if (access(kFirmware, R_OK) != 0) {
        throw std::runtime_error(std::string("kelosim: no UEFI firmware at ") + kFirmware +
                                 " (scripts/setup installs ovmf)");
    }
    fs::create_directories(dir);
    const std::string disk = dir + "/boot-disk.img";
    const std::uint64_t factory = Sectors(factoryImage), boot = Sectors(bootImage);
    // A factory image of 64 MiB has 131072 sectors: it fills 2048 to 133119, and the second
    // partition starts at 133120.
    const std::uint64_t second = kFirst + factory;
    // An earlier boot's disk must go: its old data would show through wherever Place skips zeros.
    fs::remove(disk);
    WriteWhole(disk, "", 0600);
    // Room behind the second partition for the table's backup copy.
    fs::resize_file(disk, (second + boot + kFirst) * kSector);
    // sgdisk's end sectors are inclusive, hence the - 1. The type codes are ef00 for an EFI system
    // partition and 8300 for a Linux file system.
    RunHostTool({"sgdisk", "-n", "1:" + std::to_string(kFirst) + ":" + std::to_string(second - 1),
                 "-t", "1:ef00", "-n",
                 "2:" + std::to_string(second) + ":" + std::to_string(second + boot - 1), "-t",
                 "2:8300", disk});
    Place(factoryImage, disk, kFirst);
    Place(bootImage, disk, second);
    // The @@ suffix tells mcopy at which byte the FAT file system starts, here 1048576. This has
    // to follow Place, which would overwrite it, and it changes only the disk's copy, not the
    // caller's image.
    RunHostTool({"mcopy", "-o", "-i", disk + "@@" + std::to_string(kFirst * kSector),
                 BootAsset("entry.efi"), "::/EFI/boot/bootx64.efi"});

    BootOutcome outcome;
    outcome.console = dir + "/boot-console.log";
    // With -no-reboot a guest reset ends QEMU instead of starting the boot again. cache=unsafe
    // ignores flushes, which costs nothing on a disk that is made anew for each call.
    const std::vector<std::string> args = {
        kQemu,
        "-accel",
        "tcg",
        "-cpu",
        "max",
        "-M",
        "q35",
        "-m",
        kMemory,
        "-smp",
        "1",
        "-nodefaults",
        "-no-user-config",
        "-display",
        "none",
        "-monitor",
        "none",
        "-serial",
        "file:" + outcome.console,
        "-no-reboot",
        "-bios",
        kFirmware,
        "-drive",
        "file=" + disk + ",format=raw,if=none,id=d0,cache=unsafe",
        "-device",
        "virtio-blk-pci,drive=d0"};
    // Everything the child needs is made before the fork: a test's process may have threads.
    std::vector<char *> argv;
    // The pointers borrow from args, which must stay unchanged until the exec.
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string qemuLog = dir + "/boot-qemu.log";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        throw Fail("kelosim: fork");
    }
    // Only async-signal-safe calls belong in this branch: a lock held by another thread at the
    // fork, such as the allocator's, would never be released here.
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int log = open(qemuLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDIN_FILENO);
        dup2(log >= 0 ? log : null, STDOUT_FILENO);
        dup2(log >= 0 ? log : null, STDERR_FILENO);
        execv(kQemu, argv.data());
        // Reached only when execv failed; _exit skips the parent's exit handlers, and 127 leaves
        // outcome.ended false.
        _exit(127);
    }
    int status = 0;
    const bool inTime = WaitWithin(pid, timeout, &status);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Overrunning does not throw: WaitWithin has killed and reaped QEMU, and the console is still
    // matched to show how far the boot came.
    outcome.ended = inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The console is full of the firmware's terminal escapes: the words are matched, not lines.
    const std::string console = ReadWhole(outcome.console).value_or("");
    outcome.loader = Found(console, "KELOLOADER: ([0-9A-Za-z.-]+)");
    outcome.release = Found(console, "RDLINE: release ([0-9A-Za-z.-]+)");
    // "RDLINE: release 42218 set whole" gives "whole". A line without the set part still fills
    // release and leaves this empty.
    outcome.set = Found(console, "RDLINE: release [^ ]+ set ([a-z]+)");
    return outcome;
}

}  // namespace kelosim
