#include "appliance_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelosim {

using namespace detail;

namespace {

constexpr const char kInstallFlag[] = "kelo_install_flag";

}  // namespace

void Appliance::Impl::LayKernelFiles() {
    for (const auto &[name, value] : layout.kernel) {
        WriteWhole(W("kernel/" + name), value, 0644);
    }
    const std::string flag = W(std::string("kernel/") + kInstallFlag);
    if (layout.kernel.count(kInstallFlag) != 0 ||
        layout.installFlag == ApplianceSpec::InstallFlag::Absent) {
        // The layout's own file, or none.
    } else if (layout.installFlag == ApplianceSpec::InstallFlag::Unwritable) {
        // Opens for writing as the kernel's file does; every write then fails.
        if (symlink("/dev/full", flag.c_str()) != 0) {
            throw Fail("symlink " + flag);
        }
    } else {
        // The kernel counts the "1" and "0" written to its install flag; a FIFO held open
        // here receives every write so the count can be kept in its place.
        if (mkfifo(flag.c_str(), 0644) != 0) {
            throw Fail("mkfifo " + flag);
        }
        installFlag.reset(open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!installFlag) {
            throw Fail("open " + flag);
        }
    }
}

void Appliance::Impl::ReadInstallFlagWrites(RunResult &result) {
    if (installFlag) {
        char buf[4096];
        ssize_t n;
        while ((n = read(installFlag.get(), buf, sizeof buf)) > 0) {
            result.installFlagWrites.append(buf, static_cast<std::size_t>(n));
        }
        CountInstallFlagWrites(result.installFlagWrites);
    }
}

void Appliance::Impl::CountInstallFlagWrites(const std::string &writes) {
    for (char c : writes) {
        installFlagCount += c == '1' ? 1 : c == '0' ? -1 : 0;
    }
}

long Appliance::InstallFlagCount() const {
    return impl_->installFlagCount;
}

}  // namespace kelosim
