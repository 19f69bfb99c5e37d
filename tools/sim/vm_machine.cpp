#include "vm_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "appliance.h"
#include "core/owners.h"

namespace fs = std::filesystem;

namespace kelosim {

namespace {

constexpr const char kQemu[] = "/usr/bin/qemu-system-x86_64";
// 128 MiB boots the kernel; the appliance's work directory (its files, the partitions'
// copies) lives in the guest's memory besides.
constexpr const char kGuestMemory[] = "384";

std::string KernelDir() {
    const char *dir = getenv("KELOVM_KERNEL_DIR");
    return dir != nullptr && *dir != '\0' ? dir : SourceDir() + "/.work/vm-kernel";
}

std::string Required(const std::string &path, const std::string &how) {
    if (access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error("kelosim: the virtual appliance needs " + path + " (" + how + ")");
    }
    return path;
}

std::vector<std::string> QemuArgs(const VmMachine &m, const std::string &exported) {
    std::vector<std::string> args = {
        kQemu, "-accel", "tcg,tb-size=64", "-cpu", "max", "-M", "q35", "-m", kGuestMemory, "-smp",
        "1", "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-serial",
        "file:" + m.console, "-no-reboot", "-kernel", VmKernel(), "-initrd", VmInitramfs(),
        "-append",
        "console=ttyS0 quiet panic=-1 kelovm.work=" + m.work + " kelovm.guest=" + BuildDir() +
            "/tools/sim/kelosim_guest",
        // The export holds the build and source trees as mounts of their own when they are
        // not on the root file system: remapped, their inode numbers cannot collide.
        "-virtfs",
        "local,path=" + exported +
            ",mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", "local,path=" + m.xfer + ",mount_tag=xfer,security_model=none"};
    int index = 0;
    for (const auto &disk : m.disks) {
        std::string id = "disk" + std::to_string(index++);
        // The host's own durability does not matter: what the guest flushed is what its log
        // says, and a power cut is rebuilt from the log, never from the host's cache.
        args.insert(
            args.end(),
            {"-drive",
             "file=" + disk.image + ",format=raw,if=none,id=" + id + ",cache=unsafe,aio=threads",
             "-device", "virtio-blk-pci,drive=" + id + ",serial=" + disk.serial});
    }
    return args;
}

// Not the simulator's recursive bind: the export is the root file system alone, without the
// host's /proc, /sys and /dev mounted on it. In the child before exec: no throw.
void BindAlone(const std::string &source, const std::string &target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        dprintf(STDERR_FILENO, "kelosim: cannot bind %s: %s\n", source.c_str(), strerror(errno));
        _exit(126);
    }
}

// The child: a mount namespace of its own, where the export is the host's root file system
// alone, then QEMU.
[[noreturn]] void StartQemu(const VmMachine &m, const std::string &exported) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        dprintf(STDERR_FILENO, "kelosim: cannot make a mount namespace: %s\n", strerror(errno));
        _exit(126);
    }
    BindAlone("/", exported);
    for (const std::string &dir : {BuildDir(), SourceDir()}) {
        struct stat inRoot {
        }, own{};
        if (stat((exported + dir).c_str(), &inRoot) == 0 && stat(dir.c_str(), &own) == 0 &&
            inRoot.st_dev != own.st_dev) {
            BindAlone(dir, exported + dir);
        }
    }
    std::vector<std::string> args = QemuArgs(m, exported);
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    int log = open((m.work + "/vm/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
    }
    execv(kQemu, argv.data());
    dprintf(STDERR_FILENO, "kelosim: cannot execute %s: %s\n", kQemu, strerror(errno));
    _exit(127);
}

}  // namespace

std::string VmKernel() {
    return Required(KernelDir() + "/vmlinux", "scripts/vm-kernel fetches it");
}

std::string VmInitramfs() {
    return Required(BuildDir() + "/tools/vm/initramfs.gz", "the build makes it");
}

bool WaitWithin(pid_t pid, std::chrono::seconds timeout, int *status) {
    kelo::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid, status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        pollfd fd{pidfd.get(), POLLIN, 0};
        if (!pidfd || poll(&fd, 1, 200) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

bool RunMachine(const VmMachine &m) {
    std::string exported = m.work + "/vm/export";
    fs::create_directories(exported);
    VmKernel();
    VmInitramfs();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("kelosim: fork failed");
    }
    if (pid == 0) {
        StartQemu(m, exported);
    }
    int status = 0;
    if (!WaitWithin(pid, m.timeout, &status)) {
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string log;
        if (FILE *f = fopen((m.work + "/vm/qemu.log").c_str(), "r")) {
            char buf[2048];
            log.append(buf, fread(buf, 1, sizeof buf, f));
            fclose(f);
        }
        throw std::runtime_error("kelosim: QEMU ended with status " + std::to_string(status) +
                                 ": " + log);
    }
    return true;
}

}  // namespace kelosim
