// What the host hands the virtual appliance's guest program for one run, and what it reads
// back: the devices (by the disk serial QEMU gives them), the command and its options.
#ifndef KELOSIM_VM_PLAN_H
#define KELOSIM_VM_PLAN_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"

namespace kelosim {

struct VmDevice {
    std::string name;  // the appliance's "/dev/<name>"
    std::string fsType;
    std::uint64_t sizeMiB = 0;
    bool block = true;
    std::string mountPoint;
    bool readOnly = false;
    std::string disk;     // serial of the virtual disk that holds it
    int partition = 0;    // 0: the whole disk
    bool logged = false;  // behind the kernel's write log, its log on disk "log-<name>"
};

struct VmPlan {
    std::vector<std::string> argv;
    RunOptions options;
    std::string hostname;
    std::vector<std::string> hostBinds;
    std::vector<VmDevice> devices;
    std::map<std::string, std::string> simEnv;  // the sanitizers' options of the test
};

// The work directory's parts that travel into the machine and back; the rest (images, nodes,
// mount points) belongs to the host.
inline const std::vector<std::string> kCarriedState = {"upper",  "owork", "tmp",   "run",
                                                       "kernel", "after", "state", "sim"};
// tar packing and unpacking them, owners, modes, special files and the overlay's xattrs
// (whiteouts, opaque directories) kept.
inline std::vector<std::string> StateTar(const std::string &work) {
    return {"/usr/bin/tar", "-C", work, "--xattrs", "--xattrs-include=*", "--numeric-owner"};
}

std::string EncodePlan(const VmPlan &plan);
// Throws std::runtime_error on a plan it cannot read.
VmPlan DecodePlan(const std::string &text);

// Syslog lines as the guest recorded them, for the host's result.
std::string EncodeSyslog(const std::vector<SyslogLine> &lines);
std::vector<SyslogLine> DecodeSyslog(const std::string &text);

}  // namespace kelosim

#endif
