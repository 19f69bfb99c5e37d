#include "appliance_impl.h"

#include <sys/stat.h>

#include <algorithm>

#include "host_exec.h"

namespace kelosim {

using namespace detail;

namespace {

constexpr std::uint64_t kMiB = 1 << 20, kSector = 512, kMiBSectors = kMiB / kSector;

struct Placed {
    std::uint64_t start, sectors;
    int number;  // 0 for an extended partition
};

struct PartitionTable {
    std::vector<Placed> placed;  // in the order of the disk's partitions
    std::string script;          // for sfdisk
    std::uint64_t totalMiB = 0;  // the image's size
};

// Partitions follow each other on whole MiB from 1 MiB on, the usual alignment, unless a
// partition gives its own place; a logical partition leaves a MiB for its boot record before
// it.
PartitionTable PlacePartitions(const DiskSpec &disk) {
    PartitionTable table;
    std::uint64_t next = kMiBSectors, end = kMiBSectors;
    int primary = 0, logical = 4;
    bool inExtended = false;
    table.script = "label: dos\n";
    for (const auto &part : disk.partitions) {
        bool extended = part.typeId == "5" || part.typeId == "f" || part.typeId == "85";
        std::uint64_t start = part.startSector;
        if (start == 0) {
            start = (next + kMiBSectors - 1) / kMiBSectors * kMiBSectors;
            if (inExtended) {
                start += kMiBSectors;
            }
        }
        std::uint64_t sectors = part.sectors != 0 ? part.sectors : part.sizeMiB * kMiBSectors;
        table.script += "start=" + std::to_string(start) + ", size=" + std::to_string(sectors) +
                        ", type=" + part.typeId + (part.bootable ? ", bootable" : "") + "\n";
        table.placed.push_back({start, sectors, extended ? 0 : inExtended ? ++logical : ++primary});
        if (extended) {
            inExtended = true;
            ++primary;
            next = start;
        } else {
            next = start + sectors;
        }
        end = std::max(end, start + sectors);
    }
    table.totalMiB = (end + kMiBSectors - 1) / kMiBSectors + 1;
    return table;
}

}  // namespace

void Appliance::Impl::AddDisk(const DiskSpec &disk) {
    const PartitionTable table = PlacePartitions(disk);
    const std::vector<Placed> &placed = table.placed;
    std::string image = MakeImage(disk.name, table.totalMiB);
    RunHostTool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, table.script);
    loops.push_back(std::make_unique<LoopDevice>(image, true));
    Device whole;
    whole.name = disk.name;
    whole.disk = disk.name;
    whole.number = loops.back()->Device();
    whole.hostNode = W("nodes/" + disk.name);
    MakeNode(whole.hostNode, S_IFBLK, whole.number);
    devices.push_back(whole);
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        if (placed[i].number == 0) {
            continue;
        }
        Device dev;
        dev.name = disk.name + std::to_string(placed[i].number);
        dev.disk = disk.name;
        dev.partition = placed[i].number;
        dev.fsType = disk.partitions[i].fsType;
        dev.sizeMiB = placed[i].sectors * kSector / kMiB;
        dev.number = loops.back()->AddPartition(placed[i].number, placed[i].start * kSector,
                                                placed[i].sectors * kSector);
        dev.hostNode = W("nodes/" + dev.name);
        MakeNode(dev.hostNode, S_IFBLK, dev.number);
        FormatImage(dev.hostNode, dev.fsType, dev.name);
        devices.push_back(dev);
        Populate(devices.back(), disk.partitions[i].files);
    }
}

}  // namespace kelosim
