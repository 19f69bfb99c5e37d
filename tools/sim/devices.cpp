/*
 * Turns the layout's partitions and volumes into file systems and brings their content back after
 * a run. Each block device goes from an image file through mkfs to a loop device and a host-side
 * node, through which it is filled and later read; a tmpfs volume has only a folder under "after"
 * until the root is set up. The devices list carries the results to the code that builds "/dev",
 * mounts the volumes and runs CopyOut. CopyOut replaces each "after/<name>" folder it handles with
 * what the run left.
 */
#include "appliance_impl.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host_exec.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

// Lines read "nodev<tab>tmpfs" or "<tab>vfat", so the name must end the line and follow a tab:
// "fat" does not match "<tab>vfat", where the character before it is "v". A type whose module is
// not loaded is not listed and counts as unsupported.
bool KernelSupports(const std::string &fsType) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > fsType.size() &&
            line.compare(line.size() - fsType.size(), fsType.size(), fsType) == 0 &&
            line[line.size() - fsType.size() - 1] == '\t') {
            return true;
        }
    }
    return false;
}

void Appliance::Impl::AddDevices() {
    for (const auto &part : layout.bootPartitions) {
        AddLoopFileSystem(part, false, nullptr);
    }
    if (layout.systemDisk) {
        AddDisk(*layout.systemDisk);
    }
    for (const auto &vol : layout.volumes) {
        // Only the last part of the device path is kept, "/dev/vol" becoming "vol". It names the
        // image, the node and the "after" folder, so it must differ between devices.
        PartitionSpec part{fs::path(vol.device).filename(), vol.fsType, vol.sizeMiB, vol.files};
        AddLoopFileSystem(part, true, &vol);
    }
}

// An empty type leaves the image unformatted. For the ext types, -F keeps mkfs from objecting that
// the target is a plain file.
std::string Appliance::Impl::FormatImage(const std::string &path, const std::string &fsType,
                                         const std::string &label) {
    if (fsType == "vfat") {
        RunHostTool({"mkfs.vfat", "-n", label, path});
    } else if (fsType == "ext2" || fsType == "ext3" || fsType == "ext4") {
        RunHostTool({"mkfs." + fsType, "-F", "-q", "-L", label, path});
    } else if (!fsType.empty()) {
        throw std::runtime_error("kelosim: unknown file-system type " + fsType);
    }
    return path;
}

std::string Appliance::Impl::MakeImage(const std::string &name, std::uint64_t sizeMiB) {
    std::string image = W("images/" + name + ".img");
    kelo::UniqueFd fd(open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The shift turns MiB into bytes, 64 becoming 67108864. The file is extended as a hole, so it
    // takes up disk space only as blocks are written.
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(sizeMiB << 20)) != 0) {
        throw Fail("cannot create image " + image);
    }
    return image;
}

// vol is read only when isVolume is true and may be null otherwise.
void Appliance::Impl::AddLoopFileSystem(const PartitionSpec &part, bool isVolume,
                                        const VolumeSpec *vol) {
    Device dev;
    dev.name = part.name;
    dev.disk = part.name;
    dev.fsType = part.fsType;
    dev.sizeMiB = part.sizeMiB;
    if (isVolume) {
        dev.mountPoint = vol->mountPoint;
        dev.readOnly = vol->readOnly;
    }
    if (part.fsType == "tmpfs") {
        dev.block = false;
        // The tmpfs itself exists only inside the appliance's namespace, so the files wait here
        // until MountTmpfsVolumes copies them in.
        fs::create_directories(W("after/" + dev.name));
        for (const auto &file : part.files) {
            LayFile(W("after/" + dev.name), file);
        }
        devices.push_back(dev);
        return;
    }
    std::string image = MakeImage(part.name, part.sizeMiB);
    FormatImage(image, part.fsType, part.name);
    // loops owns the loop device, while the Device entry keeps just its number; the entry is
    // usable only as long as the owner lives.
    loops.push_back(std::make_unique<LoopDevice>(image, false));
    dev.number = loops.back()->Device();
    dev.hostNode = W("nodes/" + part.name);
    MakeNode(dev.hostNode, S_IFBLK, dev.number);
    devices.push_back(dev);
    Populate(devices.back(), part.files);
}

void Appliance::Impl::Populate(const Device &dev, const std::vector<FileSpec> &files) {
    if (files.empty() || dev.fsType.empty()) {
        return;
    }
    // Without vfat in the kernel the files are written straight into the image. That works only
    // when the file system fills the whole image, which partition 0 means.
    if (dev.fsType == "vfat" && !KernelSupports("vfat") && dev.partition == 0) {
        LayVfatFiles(W("images/" + dev.disk + ".img"), files);
        return;
    }
    std::string mnt = W("mnt/" + dev.name);
    fs::create_directories(mnt);
    InPrivateMountNamespace(W("state/populate-error"), [&] {
        Mount(dev.hostNode, mnt, dev.fsType.c_str(), 0);
        for (const auto &file : files) {
            LayFile(mnt, file);
        }
        sync();
        umount2(mnt.c_str(), 0);
    });
}

// InitMain calls this after the command and its strays have ended but before it exits, while the
// appliance's mounts still exist; a tmpfs volume's content would vanish with them.
void Appliance::Impl::CopyOut() {
    for (const auto &device : devices) {
        std::string after = W("after/" + device.name);
        if (!device.block) {
            if (!device.mountPoint.empty()) {
                fs::remove_all(after);
                fs::create_directories(after);
                RunHostTool({"cp", "-a", W("root") + device.mountPoint + "/.", after + "/"});
            }
            continue;
        }
        if (device.fsType.empty() || !KernelSupports(device.fsType)) {
            continue;  // nothing a test could read back through this kernel
        }
        std::string mnt = W("mnt/" + device.name);
        fs::create_directories(mnt);
        // The program may hold the same file system mounted; a second mount shares it,
        // and must ask for the same read-only state: a read-only mount the run left refuses
        // a read-write one (busy), and is read through a read-only one.
        const char *type = device.fsType.c_str();
        if (device.readOnly || mount(device.hostNode.c_str(), mnt.c_str(), type, 0, nullptr) != 0) {
            Mount(device.hostNode, mnt, type, MS_RDONLY);
        }
        // Clearing the folder keeps files the program deleted from showing up again. It happens
        // only once the mount has succeeded, so a failed mount throws with the earlier copy
        // intact.
        fs::remove_all(after);
        fs::create_directories(after);
        RunHostTool({"cp", "-a", mnt + "/.", after + "/"});
        umount2(mnt.c_str(), MNT_DETACH);
    }
}

}  // namespace kelosim
