// Files laid into a vfat image on a kernel without vfat (the virtual appliance's factory
// partition, which only the machine's kernel mounts): staged in a directory here, then copied
// in by mtools, which writes the file system itself.
#include "appliance_impl.h"
#include "host_exec.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

void Appliance::Impl::LayVfatFiles(const std::string &image, const std::vector<FileSpec> &files) {
    std::string stage = W("mnt/.vfat-stage");
    fs::remove_all(stage);
    fs::create_directories(stage);
    for (const auto &file : files) {
        if (!file.symlinkTarget.empty()) {
            throw std::runtime_error("kelosim: vfat holds no symbolic link: " + file.path);
        }
        LayFile(stage, file);
    }
    for (const auto &entry : fs::directory_iterator(stage)) {
        // Directories already on the file system are merged; files are overwritten.
        RunHostTool({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-o", "-i", image,
                     entry.path().string(), "::/"});
    }
    fs::remove_all(stage);
}

}  // namespace kelosim
