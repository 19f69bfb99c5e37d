#include "appliance_impl.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

// The order appliance.h gives: the last run's first process has ended and taken the mounts and
// the IPC namespace with it; the loop devices go before the work directory that holds their
// images.
void Appliance::Impl::TearDown(bool keepWork) {
    loops.clear();
    if (!keepWork) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
}

Appliance::~Appliance() {
    impl_->TearDown(KeepWorkDir());
}

}  // namespace kelosim
