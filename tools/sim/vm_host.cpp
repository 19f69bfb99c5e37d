/*
 * Runs a command in the virtual machine from the host's side and answers questions about the disks
 * afterwards. RunVirtual packs the plan and the carried state into the transfer directory, boots
 * the machine, and replaces the host's state only once the guest has reported success. The disk
 * images are attached directly, so they keep a failed run's writes. BlockLogs and BlockIssueTrace
 * go by the files under vm/, which the next run clears, so their paths must be used before then.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "appliance_impl.h"
#include "host_exec.h"
#include "vm_machine.h"
#include "vm_plan.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

// A log holds every write once, with a header block each; a run rewrites its media a few
// times at most. Sparse, so only what was logged takes room.
constexpr std::uint64_t kLogSlackMiB = 256;

// Keeps the end, where the last messages before a failure are: of 10000 bytes, those from 6000 on.
// Without a log the text is empty.
std::string StatusOrReason(const std::string &work) {
    std::string console = ReadWhole(work + "/vm/console.log").value_or("");
    if (console.size() > 4000) {
        console = console.substr(console.size() - 4000);
    }
    return "; the machine's console ended:\n" + console;
}

}  // namespace

void Appliance::Impl::RunVirtual(const std::vector<std::string> &argv, const RunOptions &options,
                                 RunResult &result) {
    std::string xfer = W("vm/xfer");
    // An old guest-status or result.tar would otherwise pass for this run's.
    fs::remove_all(W("vm"));
    fs::create_directories(xfer);
    VmPlan plan;
    plan.argv = argv;
    plan.options = options;
    plan.hostname = layout.hostname;
    plan.hostBinds = layout.hostBinds;
    // The guest does not inherit this process's environment, so the sanitizers' options travel in
    // the plan; unset ones are left out.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = getenv(name)) {
            plan.simEnv[name] = value;
        }
    }
    VmMachine machine;
    machine.work = work;
    machine.console = W("vm/console.log");
    machine.xfer = xfer;
    for (const auto &dev : devices) {
        VmDevice d{dev.name,       dev.fsType,   dev.sizeMiB, dev.block,
                   dev.mountPoint, dev.readOnly, dev.disk,    dev.partition};
        // Only a whole, writable disk with a file system is logged, and only when the run asks for
        // it.
        d.logged = options.logBlocks && dev.block && dev.partition == 0 && !dev.readOnly &&
                   !dev.fsType.empty();
        plan.devices.push_back(d);
        if (!dev.block || dev.partition != 0) {
            continue;  // a system disk's partition comes with its disk
        }
        std::string image = W("images/" + dev.disk + ".img");
        // The first string becomes the disk's serial, by which the guest's DiskBySerial finds it.
        // A virtio disk's serial holds 20 bytes, so with "log-" in front a logged device's name
        // has 16 left.
        machine.disks.push_back({dev.disk, image});
        if (d.logged) {
            // The log holds only what was written, so the contents from before the run are kept as
            // the base to replay it on.
            std::string start = W("vm/start-" + dev.name + ".img");
            RunHostTool({"cp", "--sparse=always", image, start});
            std::string log = W("vm/log-" + dev.name + ".img");
            kelo::UniqueFd fd(open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            // A 64 MiB device gets a log of 2 * 64 + 256 = 384 MiB; ftruncate sets the size
            // without allocating blocks.
            if (!fd || ftruncate(fd.get(),
                                 static_cast<off_t>((2 * dev.sizeMiB + kLogSlackMiB) << 20)) != 0) {
                throw Fail("cannot create the write log " + log);
            }
            machine.disks.push_back({"log-" + dev.name, log});
        }
    }
    WriteWhole(xfer + "/plan", EncodePlan(plan), 0600);
    std::vector<std::string> pack = StateTar(work);
    pack.insert(pack.end(), {"-cpf", xfer + "/state.tar"});
    pack.insert(pack.end(), kCarriedState.begin(), kCarriedState.end());
    RunHostTool(pack);

    // The extra time is for booting, unpacking and packing. The command's own limit goes along in
    // the plan, so a slow command comes back as timedOut, while overrunning this one throws. A
    // limit of 60 seconds gives the machine 180.
    machine.timeout = options.timeout + std::chrono::seconds(120);
    if (!RunMachine(machine)) {
        throw std::runtime_error("kelosim: the virtual appliance did not end in time" +
                                 StatusOrReason(work));
    }
    // RunMachine's true says only that QEMU ended normally; whether the guest's work succeeded is
    // in these files.
    auto status = ReadWhole(xfer + "/guest-status");
    if (!status || !fs::exists(xfer + "/result.tar")) {
        throw std::runtime_error("kelosim: the virtual appliance gave no result" +
                                 StatusOrReason(work));
    }
    if (atoi(status->c_str()) != 0) {
        throw std::runtime_error("kelosim: the virtual appliance's guest failed: " +
                                 ReadWhole(xfer + "/guest-error").value_or("(no reason)") +
                                 StatusOrReason(work));
    }
    // Unpacking alone would bring back files the command deleted, so the old directories go first,
    // and only after every check above has passed.
    for (const auto &dir : kCarriedState) {
        fs::remove_all(W(dir));
    }
    std::vector<std::string> unpack = StateTar(work);
    unpack.insert(unpack.end(), {"-xpf", xfer + "/result.tar"});
    RunHostTool(unpack);
    fs::remove(xfer + "/result.tar");
    fs::remove(xfer + "/state.tar");
    fs::remove(W("vm/issue-trace"));
    // There is a trace only when a disk was logged. BlockIssueTrace looks for it at the new place.
    if (fs::exists(xfer + "/issue-trace")) {
        fs::rename(xfer + "/issue-trace", W("vm/issue-trace"));
    }
    // The machine wrote the images behind the loop devices' backs: what the block layer here
    // kept of them is stale.
    for (const auto &dev : devices) {
        if (dev.block) {
            kelo::UniqueFd fd(open(dev.hostNode.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd) {
                // Drops the cached blocks, so the next read comes from the image.
                ioctl(fd.get(), BLKFLSBUF, 0);
            }
        }
    }
    // These files arrive with the unpacked result, so they can be read only after it.
    result.syslog = DecodeSyslog(ReadWhole(W("state/syslog")).value_or(""));
    result.timedOut = fs::exists(W("state/timed-out"));
    result.installFlagWrites = ReadWhole(W("state/install-flag")).value_or("");
    CountInstallFlagWrites(result.installFlagWrites);
}

std::map<std::string, Appliance::BlockLog> Appliance::BlockLogs() const {
    std::map<std::string, BlockLog> logs;
    for (const auto &dev : impl_->devices) {
        std::string log = impl_->W("vm/log-" + dev.name + ".img");
        // The log file's existence is what marks a device as logged in the latest run.
        if (fs::exists(log)) {
            logs[dev.name] = {impl_->W("vm/start-" + dev.name + ".img"), log, dev.fsType};
        }
    }
    return logs;
}

std::string Appliance::BlockIssueTrace() const {
    const std::string path = impl_->W("vm/issue-trace");
    return fs::exists(path) ? path : "";
}

std::string Appliance::FileSystemType(const std::string &device) const {
    for (const auto &dev : impl_->devices) {
        // Takes the full path, such as /dev/NAME, whereas ImagePath below takes the bare name.
        if ("/dev/" + dev.name == device) {
            return dev.fsType;
        }
    }
    throw std::runtime_error("kelosim: no such device " + device);
}

std::string Appliance::ImagePath(const std::string &device) const {
    for (const auto &dev : impl_->devices) {
        // A partition is refused, since its data is only a part of its disk's image.
        if (dev.name == device && dev.block && dev.partition == 0) {
            return impl_->W("images/" + dev.disk + ".img");
        }
    }
    throw std::runtime_error("kelosim: no image of its own for " + device);
}

}  // namespace kelosim
