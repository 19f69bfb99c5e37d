/*
 * Translates appliance paths into host paths under the work directory, and lays, finds and reads
 * files through that one mapping. Laying a file uses the mapping as it is; reading goes through
 * HostPath, which falls back to the host's own file when the upper layer has none. Files inside a
 * partition or volume are written by device instead.
 */
#include "appliance_impl.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

// The first match wins, and what matches nothing goes to the overlay's upper layer. With a volume
// "md2" mounted at "/volume1", both "/volume1/a" and "/dev/md2/a" give "after/md2/a".
std::string Appliance::Impl::RootPathFor(const std::string &path) const {
    if (StartsWithDir(path, "/tmp")) {
        return W("tmp") + path.substr(4);
    }
    if (StartsWithDir(path, "/run")) {
        return W("run") + path.substr(4);
    }
    if (StartsWithDir(path, "/var/run")) {
        return W("run") + path.substr(8);
    }
    if (StartsWithDir(path, "/proc/sys/kernel")) {
        return W("kernel") + path.substr(16);
    }
    for (const auto &dev : devices) {
        if (!dev.mountPoint.empty() && StartsWithDir(path, dev.mountPoint)) {
            return W("after/" + dev.name) + path.substr(dev.mountPoint.size());
        }
        std::string node = "/dev/" + dev.name;
        // The bare node has no path inside the file system, so it falls through to the upper
        // layer.
        if (StartsWithDir(path, node) && path.size() > node.size()) {
            return W("after/" + dev.name) + path.substr(node.size());
        }
    }
    return W("upper") + ResolveHostLinks(path);
}

void Appliance::Impl::LayRootFile(const FileSpec &file) {
    LayFileAt(RootPathFor(file.path), file);
}

void Appliance::Impl::LayInitrd() {
    if (layout.initrd) {
        fs::create_directories(W("upper/initrd"));
    } else if (access("/initrd", F_OK) == 0) {
        // Hides the host's directory, which would otherwise show through the overlay; when the
        // host has none, nothing is needed.
        MakeNode(W("upper/initrd"), S_IFCHR, makedev(0, 0));  // overlay whiteout
    }
}

std::string Appliance::HostPath(const std::string &path) const {
    std::string mapped = impl_->RootPathFor(path);
    if (StartsWithDir(mapped, impl_->W("upper"))) {
        struct stat st {};
        // lstat also succeeds on a dangling link and on a whiteout, so a removed file keeps its
        // upper path and Exists can tell that it is gone.
        if (lstat(mapped.c_str(), &st) != 0) {
            return ResolveHostLinks(path);  // not written: the lower layer shows through
        }
    }
    return mapped;
}

std::optional<std::string> Appliance::ReadFile(const std::string &path) const {
    return ReadWhole(HostPath(path));
}

std::string Appliance::ReadFileOrEmpty(const std::string &path) const {
    return ReadFile(path).value_or("");
}

bool Appliance::Exists(const std::string &path) const {
    std::string host = HostPath(path);
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) {
        return false;
    }
    // A character device 0:0 in the upper layer is an overlay whiteout: removed.
    return !(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) &&
             StartsWithDir(host, impl_->W("upper")));
}

void Appliance::WriteFile(const FileSpec &file) {
    impl_->LayRootFile(file);
}

void Appliance::WriteDeviceFile(const std::string &device, const FileSpec &file) {
    for (const auto &dev : impl_->devices) {
        if ("/dev/" + dev.name == device || dev.mountPoint == device) {
            // A device without a block image has its files directly under "after"; for the others
            // the file must go into the image itself.
            if (!dev.block) {
                LayFile(impl_->W("after/" + dev.name), file);
            } else {
                impl_->Populate(dev, {file});
            }
            return;
        }
    }
    throw std::runtime_error("kelosim: no such device " + device);
}

}  // namespace kelosim
