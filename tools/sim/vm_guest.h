#ifndef KELOSIM_VM_GUEST_H
#define KELOSIM_VM_GUEST_H

#include <string>

namespace kelosim {

// Inside the virtual appliance: runs the command the host planned in the work directory,
// and packs what the run left for the host. Throws std::runtime_error with the reason.
void GuestRun(const std::string &work);

}  // namespace kelosim

#endif
