/*
 * Builds the file tree the command sees as "/", in the mount namespace that InitMain has already
 * made private. The host's own root is the lower layer of an overlay, so changes land in the work
 * directory. Over it go a small "/dev", a "/proc" and the tmpfs volumes, with folders of the work
 * directory bound in where host and appliance exchange data. The block devices listed in devices
 * only get nodes here; EnterRoot mounts them after the chroot.
 */
#include "appliance_impl.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "host_exec.h"
#include "sim_paths.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

// The device nodes a program commonly opens: null, zero, full, random, urandom, tty.
struct CharNode {
    const char *name;
    unsigned major, minor;
};
constexpr CharNode kCharNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                   {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};

}  // namespace

// The overlay must come first, since mounting it later would hide whatever was already mounted
// below root.
void Appliance::Impl::SetUpRoot() {
    std::string root = W("root");
    MountOverlayRoot(root);
    MakeDevFolder(root);
    MountProc(root);
    MountTmpfsVolumes(root);
}

void Appliance::Impl::MountOverlayRoot(const std::string &root) {
    Mount("overlay", root, "overlay", 0,
          "lowerdir=/,upperdir=" + W("upper") + ",workdir=" + W("owork"));
    Mount(W("tmp"), root + "/tmp", nullptr, MS_BIND);
    Mount(W("run"), root + "/run", nullptr, MS_BIND);
    // An overlay's lower layer does not cross into other file systems mounted below "/", so
    // folders that may lie on one are bound in by name, each at its host path.
    std::vector<std::string> binds = layout.hostBinds;
    if (Installed()) {
        // The host stand-in's links point here, on whatever file system it was installed.
        binds.push_back(InstalledHelperDir());
    } else {
        binds.push_back(BuildDir());
        binds.push_back(SourceDir());
    }
    for (const auto &dir : binds) {
        BindReadOnly(dir, root + dir);
    }
}

void Appliance::Impl::MakeDevFolder(const std::string &root) {
    std::string dev = root + "/dev";
    // Mounted without MS_NODEV, which would make the nodes created below impossible to open.
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=755");
    for (const auto &node : kCharNodes) {
        MakeNode(dev + "/" + node.name, S_IFCHR, makedev(node.major, node.minor));
        // The mode given to mknod is cut by the umask; chmod is not.
        chmod((dev + "/" + node.name).c_str(), 0666);
    }
    fs::create_directories(dev + "/pts");
    fs::create_directories(dev + "/shm");
    Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // These links are resolved only when used, so they can be made before "/proc" is mounted.
    fs::create_symlink("/proc/self/fd", dev + "/fd");
    fs::create_symlink("/proc/self/fd/0", dev + "/stdin");
    fs::create_symlink("/proc/self/fd/1", dev + "/stdout");
    fs::create_symlink("/proc/self/fd/2", dev + "/stderr");
    for (const auto &device : devices) {
        if (device.block) {
            MakeNode(dev + "/" + device.name, S_IFBLK, device.number);
        }
    }
    if (logControl != 0) {
        fs::create_directories(dev + "/mapper");
        MakeNode(dev + "/mapper/control", S_IFCHR, logControl);
    }
    if (!issueMarks.empty()) {
        // A bind mount needs an existing target, so an empty file is laid first, as for "/dev/log"
        // below.
        WriteWhole(dev + "/kelosim-issue-marks", "", 0600);
        Mount(issueMarks, dev + "/kelosim-issue-marks", nullptr, MS_BIND);
    }
    WriteWhole(dev + "/log", "", 0666);
    Mount(W("devlog"), dev + "/log", nullptr, MS_BIND);
    fs::create_directories(root + kSimDirInside);
    Mount(W("sim"), root + kSimDirInside, nullptr, MS_BIND);
}

void Appliance::Impl::MountProc(const std::string &root) {
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // "/proc/sys" reaches the host's kernel (drop_caches, sysrq ...); only the simulated
    // kernel folder on top stays writable.
    constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    // Binding the folder onto itself makes it a mount of its own, so the read-only remount leaves
    // the rest of "/proc" as it is. The kernel folder comes last because this non-recursive bind
    // would cover an earlier one.
    Mount(root + "/proc/sys", root + "/proc/sys", nullptr, MS_BIND);
    Mount("none", root + "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kProcFlags);
    Mount(W("kernel"), root + "/proc/sys/kernel", nullptr, MS_BIND);
}

void Appliance::Impl::MountTmpfsVolumes(const std::string &root) {
    for (const auto &device : devices) {
        if (!device.block && !device.mountPoint.empty()) {
            std::string mp = root + device.mountPoint;
            fs::create_directories(mp);
            Mount("tmpfs", mp, "tmpfs", device.readOnly ? MS_RDONLY : 0,
                  "size=" + std::to_string(device.sizeMiB) + "m");
            if (!device.readOnly) {
                // AddLoopFileSystem laid the volume's files in this folder; "/." copies its
                // content, hidden files included, rather than the folder itself.
                RunHostTool({"cp", "-a", W("after/" + device.name) + "/.", mp + "/"});
            }
        }
    }
}

}  // namespace kelosim
