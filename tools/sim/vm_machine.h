// The virtual machine of the virtual appliance: QEMU with software emulation on Debian's
// kernel and the simulator's initramfs, the host's root file system shared read-only over 9p
// (without the host's other mounts: no /proc, /sys or /dev of the host reaches the guest),
// a transfer directory shared read-write, and the disks as virtio disks named by serial.
#ifndef KELOSIM_VM_MACHINE_H
#define KELOSIM_VM_MACHINE_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelosim {

struct VmDisk {
    std::string serial;  // what the guest finds the disk by
    std::string image;   // a raw image
};

struct VmMachine {
    std::string work;     // the appliance's work directory: the guest's tmpfs at this path
    std::string xfer;     // shared read-write at work + "/vm/xfer"
    std::string console;  // the serial console's output
    std::vector<VmDisk> disks;
    std::chrono::seconds timeout{300};
};

// Where the machine's kernel and initramfs are; throws with the command that makes them
// when they are missing.
std::string VmKernel();
std::string VmInitramfs();

// Boots the machine and waits for it to power off; false when it overran its time (it is
// killed then).
bool RunMachine(const VmMachine &machine);

// Waits for the child pid to end, at most timeout: false when it overran (it is killed and
// reaped then); *status is its wait status.
bool WaitWithin(pid_t pid, std::chrono::seconds timeout, int *status);

}  // namespace kelosim

#endif
