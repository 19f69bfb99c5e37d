// Releases that boot, in the virtual appliance: the installed release and the new one carry
// Debian's kernel as "zImage", a ramdisk of ours as "rd.gz" that says which release it
// belongs to ("25556" installed, "42218" new) and whether the boot partition's set is whole,
// and a GRUB image as the factory partition's "KeloBootLoader.efi" that says its version (3
// installed, 4 new). Everything else is BothMediaAppliance's.
#ifndef UPDATER_TEST_BOOT_FIXTURE_H
#define UPDATER_TEST_BOOT_FIXTURE_H

#include <sstream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "update_fixture.h"
#include "vm_boot.h"

namespace updater_test {

inline constexpr char kOldRelease[] = "25556";
inline constexpr char kNewRelease[] = "42218";

inline std::string BootAssetBytes(const std::string &name) {
    return HostFileContent(kelosim::BootAsset(name));
}

// The file at path in files takes content, and the line that names it in the list at
// listPath (also in files) is made anew.
inline void Replace(std::vector<kelosim::FileSpec> &files, const std::string &path,
                    const std::string &listPath, const std::string &content) {
    FindFile(files, path)->content = content;
    const std::string name = path.substr(path.rfind('/') + 1);
    kelosim::FileSpec *list = FindFile(files, listPath);
    std::istringstream lines(list->content);
    std::string rebuilt;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string sum, size, listed;
        words >> sum >> size >> listed;
        rebuilt += listed == name ? Entry(name, content, 2) : line + "\n";
    }
    list->content = rebuilt;
}

inline kelosim::ApplianceSpec BootableAppliance() {
    kelosim::ApplianceSpec layout = On(Machine::Virtual, BothMediaAppliance(true));
    const std::string kernel = BootAssetBytes("zImage");
    // Two kernels side by side while the new one is written beside the old.
    layout.bootPartitions[1].sizeMiB = 48;
    auto &boot = layout.bootPartitions[1].files;
    Replace(boot, "zImage", "checksum.kelo", kernel);
    Replace(boot, "rd.gz", "checksum.kelo",
            BootAssetBytes(std::string("rd-") + kOldRelease + ".gz"));
    auto &factory = layout.bootPartitions[0].files;
    Replace(factory, "EFI/boot/KeloBootLoader.efi", "EFI/boot/checksum.kelo",
            BootAssetBytes("loader-3.efi"));
    auto &release = layout.volumes[0].files;
    // The same kernel, told apart by what follows its image (the loader reads the length
    // the image's header gives), so that a mixed set shows in the list's check.
    Replace(release, "upd@te/zImage", kReleaseList,
            kernel + std::string("\nthe kernel of release ") + kNewRelease + "\n");
    Replace(release, "upd@te/rd.gz", kReleaseList,
            BootAssetBytes(std::string("rd-") + kNewRelease + ".gz"));
    Replace(release, "upd@te/KeloBootLoader.efi", kReleaseList, BootAssetBytes("loader-4.efi"));
    // The release, the backup and the staging on the volume; the recovery copy on the root.
    layout.volumes[0].sizeMiB = 128;
    layout.systemDisk->partitions[0].sizeMiB += 48;
    return layout;
}

// The appliance's boot media started by the firmware; a boot that does not end by itself is
// reported with the console's log.
inline kelosim::BootOutcome Boot(const kelosim::Appliance &appliance) {
    const kelosim::BootOutcome outcome =
        kelosim::BootImages(appliance.ImagePath("keloboot1"), appliance.ImagePath("keloboot2"),
                            appliance.WorkDir() + "/boot", std::chrono::seconds(60));
    EXPECT_TRUE(outcome.ended) << "the boot did not end by itself; its console: "
                               << outcome.console;
    return outcome;
}

// "release 42218 (loader 4, set whole)"
inline std::string Booted(const kelosim::BootOutcome &outcome) {
    return "release " + outcome.release + " (loader " + outcome.loader + ", set " + outcome.set +
           ")";
}

}  // namespace updater_test

#endif
