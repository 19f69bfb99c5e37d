// The virtual appliance's boot media started as the machine starts them: UEFI firmware
// (Debian's OVMF) on one disk with a GPT whose first partition is the factory partition (the
// EFI system partition) and whose second is the boot partition, both as the runs left them.
// The firmware's boot entry for the factory partition's loader is played by a fixed
// EFI/boot/bootx64.efi that starts EFI/boot/KeloBootLoader.efi (the entry lives in the
// firmware's variables on an appliance); nothing else of the media is changed.
#ifndef KELOSIM_VM_BOOT_H
#define KELOSIM_VM_BOOT_H

#include <chrono>
#include <string>

namespace kelosim {

struct BootOutcome {
    bool ended = false;   // the machine powered itself off within its time
    std::string loader;   // what the boot loader said it is ("KELOLOADER: 4" -> "4")
    std::string release;  // what the ramdisk said it belongs to ("RDLINE: release 42218 ...")
    std::string set;      // and what it found of the boot partition's list: "whole", "mixed"
    std::string console;  // the serial console's log, kept in the appliance's work directory
    double seconds = 0;   // from the firmware's start to the end
};

// What a bootable test release is made of (tools/vm/boot/make-boot-assets): "zImage",
// "rd-RELEASE.gz", "loader-VERSION.efi", "entry.efi"; throws with the way to make it when
// it is missing.
std::string BootAsset(const std::string &name);

// Boots the two images (the factory partition's, the boot partition's) on one disk made in
// dir; the outcome as the serial console showed it.
BootOutcome BootImages(const std::string &factoryImage, const std::string &bootImage,
                       const std::string &dir, std::chrono::seconds timeout);

}  // namespace kelosim

#endif
