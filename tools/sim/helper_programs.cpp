#include "appliance_impl.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

std::string BuildDir() {
    return KELOSIM_BUILD_DIR;
}
std::string SourceDir() {
    return KELOSIM_SOURCE_DIR;
}

namespace {

constexpr const char kHostStandin[] = "kelosim_host_standin";

// This program's own path, as the kernel resolved it; empty when it cannot tell.
const fs::path &SelfPath() {
    static const fs::path self = [] {
        std::error_code ec;
        fs::path path = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : path;
    }();
    return self;
}

}  // namespace

namespace detail {

std::string InstalledHelperDir() {
    return (SelfPath().parent_path() / KELOSIM_INSTALLED_HELPERS).lexically_normal().string();
}

// A package puts the helpers beside its programs' folder, and its kelosim or kelorelease
// takes them from there even where a build tree is at hand (its own may be gone, or belong to
// another build). The tests and the demo run programs of the build tree, which has no such
// folder, and take the build's own.
bool Installed() {
    static const bool installed = [] {
        std::error_code ec;
        return !SelfPath().empty() && fs::is_directory(InstalledHelperDir(), ec);
    }();
    return installed;
}

}  // namespace detail

std::string HelperProgram(const std::string &name) {
    if (Installed()) {
        return InstalledHelperDir() + "/" + name;
    }
    return name == kHostStandin ? KELOSIM_HOST_STANDIN : BuildDir() + "/tools/standins/" + name;
}

void Appliance::Impl::LayHostStandins() {
    for (const char *tool : {"/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe", "/sbin/reboot",
                             "/sbin/poweroff", "/sbin/hwclock"}) {
        LayRootFile({.path = tool, .symlinkTarget = HelperProgram(kHostStandin)});
    }
}

}  // namespace kelosim
