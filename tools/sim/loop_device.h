// Loop devices over image files, set to detach themselves when their last holder goes, so
// that a test killed half-way leaves no device attached.
#ifndef KELOSIM_LOOP_DEVICE_H
#define KELOSIM_LOOP_DEVICE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/owners.h"

namespace kelosim {

class LoopDevice {
  public:
    // Attaches image to a free loop device; partitionScan makes the kernel read its
    // partition table. Throws std::runtime_error on failure.
    LoopDevice(const std::string &image, bool partitionScan);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    const std::string &Path() const { return path_; }  // "/dev/loopN" on the host
    dev_t Device() const { return device_; }
    // Tells the kernel about partition number (from 1) at the given byte range and returns
    // its device number. Done by hand because kernels built without partition-table parsers
    // do not find them on their own.
    dev_t AddPartition(int number, std::uint64_t start, std::uint64_t length);

  private:
    kelo::UniqueFd fd_;
    std::string path_;
    std::string sysName_;
    dev_t device_ = 0;
};

}  // namespace kelosim

#endif
