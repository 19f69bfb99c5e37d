#include "appliance.h"

namespace kelosim {

ApplianceSpec ApplianceSpec::Standard(Machine machine) {
    ApplianceSpec layout;
    layout.machine = machine;
    // The factory partition is vfat where the kernel can mount it; some build kernels lack
    // vfat, and there it is ext2 like the boot partition. Debian's kernel has it.
    std::string factoryType =
        machine == Machine::Virtual || KernelSupports("vfat") ? "vfat" : "ext2";
    layout.bootPartitions = {{"keloboot1", factoryType, 16, {}}, {"keloboot2", "ext2", 16, {}}};
    layout.systemDisk = DiskSpec{"sda", {{"", "ext4", 48, {}}, {"", "", 8, {}}}};
    layout.volumes = {VolumeSpec{}};
    layout.files.push_back(
        {.path = "/usr/bin/cksum", .hostSource = HelperProgram("cksum"), .mode = 0755});
    // "/sbin" is a link to "/usr/sbin" on the host: lay the file at the link's target.
    layout.files.push_back(
        {.path = "/usr/sbin/sfdisk", .hostSource = HelperProgram("sfdisk"), .mode = 0755});
    return layout;
}

}  // namespace kelosim
