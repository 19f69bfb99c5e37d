#include "appliance.h"

#include <unistd.h>

#include "appliance_impl.h"

namespace kelosim {

Appliance::Appliance(ApplianceSpec layout) : impl_(std::make_unique<Impl>()) {
    if (geteuid() != 0) {
        throw std::runtime_error("kelosim: the simulated appliance needs root");
    }
    impl_->layout = std::move(layout);
    Impl &im = *impl_;
    im.CreateWorkDir();
    try {
        im.CreateSyslogSocket();
        im.LayKernelFiles();
        im.LayInitrd();
        im.AddDevices();
        // First, so that a file the layout lays at the same path takes the stand-in's place.
        im.LayHostStandins();
        for (const auto &file : im.layout.files) {
            im.LayRootFile(file);
        }
    } catch (...) {
        // The destructor does not run for a half-built appliance.
        im.TearDown(false);
        throw;
    }
}

}  // namespace kelosim
