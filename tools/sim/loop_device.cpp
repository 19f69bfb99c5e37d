/*
 * Attaches an image file to a free loop device and registers partitions on it with the kernel. The
 * constructor asks the control device for a number and configures that device, retrying when it is
 * lost to someone else. The open descriptor it keeps holds the device, serves the partition calls
 * and is used to detach at destruction.
 */
#include "loop_device.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelosim {

namespace {
constexpr int kAttachAttempts = 50;
// 200 steps of 10 ms give the kernel about two seconds to publish a partition.
constexpr int kPartitionWaitSteps = 200;
constexpr auto kPartitionWaitStep = std::chrono::milliseconds(10);

// Reads errno when called, so no other system call may come between the failure and this.
std::runtime_error Fail(const std::string &what) {
    return std::runtime_error("kelosim: " + what + ": " + strerror(errno));
}
}  // namespace

LoopDevice::LoopDevice(const std::string &image, bool partitionScan) {
    kelo::UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control && errno == ENOENT) {
        throw std::runtime_error(
            "kelosim: this machine has no /dev/loop-control, and the simulated appliance needs "
            "loop devices: load the loop module (modprobe loop), or in a container pass the "
            "host's /dev/loop-control and /dev/loop* in");
    }
    if (!control) {
        throw Fail(errno == EACCES || errno == EPERM
                       ? "cannot open /dev/loop-control (the simulated appliance needs root)"
                       : "cannot open /dev/loop-control");
    }
    kelo::UniqueFd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) {
        throw Fail("cannot open image " + image);
    }
    // Another test may take the same free device between the query and the configure.
    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
        int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            throw Fail("no free loop device");
        }
        std::string path = "/dev/loop" + std::to_string(number);
        kelo::UniqueFd dev(open(path.c_str(), O_RDWR | O_CLOEXEC));
        // A device that cannot be opened uses up one attempt, and the next round asks for a number
        // again.
        if (!dev) {
            continue;
        }
        loop_config config{};
        // The kernel takes its own reference to the image, so the local descriptor may close on
        // return.
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitionScan ? LO_FLAGS_PARTSCAN : 0);
        // File and flags are set in one call, so the device is never attached without autoclear.
        if (ioctl(dev.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                continue;
            }
            throw Fail("cannot attach " + image + " to " + path);
        }
        struct stat st {};
        // st_rdev is the number of the loop device itself; st_dev would name the file system
        // holding its node.
        fstat(dev.get(), &st);
        fd_ = std::move(dev);
        path_ = path;
        sysName_ = "loop" + std::to_string(number);
        device_ = st.st_rdev;
        return;
    }
    throw std::runtime_error("kelosim: no loop device could be attached for " + image);
}

LoopDevice::~LoopDevice() {
    if (fd_) {
        // With autoclear the device goes once nobody holds it; clearing explicitly makes it
        // go now when nothing else does.
        ioctl(fd_.get(), LOOP_CLR_FD, 0);
    }
}

dev_t LoopDevice::AddPartition(int number, std::uint64_t start, std::uint64_t length) {
    blkpg_partition part{};
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    // EBUSY is accepted because a partition scan may already have added this number; the range the
    // kernel has then stays in force.
    if (ioctl(fd_.get(), BLKPG, &arg) != 0 && errno != EBUSY) {
        throw Fail("cannot add partition " + std::to_string(number) + " to " + path_);
    }
    // For partition 1 of loop3 this is /sys/block/loop3/loop3p1/dev, whose text has the form
    // "major:minor".
    std::string sys =
        "/sys/block/" + sysName_ + "/" + sysName_ + "p" + std::to_string(number) + "/dev";
    for (int step = 0; step < kPartitionWaitSteps; ++step) {
        std::ifstream in(sys);
        unsigned major = 0, minor = 0;
        char colon = 0;
        // A file that is missing or not yet readable as two numbers fails the parse and leads to
        // another step.
        if (in >> major >> colon >> minor && colon == ':') {
            return makedev(major, minor);
        }
        std::this_thread::sleep_for(kPartitionWaitStep);
    }
    throw std::runtime_error("kelosim: the kernel did not publish partition " +
                             std::to_string(number) + " of " + path_);
}

}  // namespace kelosim
