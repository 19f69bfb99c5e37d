// An installed appliance with a release unpacked in "/volume1/upd@te", for end-to-end runs of
// the update.
#ifndef TESTS_UPDATER_UPDATE_FIXTURE_H
#define TESTS_UPDATER_UPDATE_FIXTURE_H

#include <string>

#include "appliance.h"
#include "checksum_fixture.h"

namespace updater_test {

inline const std::string kInstalledVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2.3\"\n"
    "buildnumber=\"25556\"\n";
inline const std::string kInstalledInfo =
    "unique=\"kelo_x86_ovx1000\"\nos_name=\"OVX\"\nsupport_emmc_boot=\"no\"\n";
inline const std::string kReleaseVersion =
    "unique=\"kelo_x86_ovx1000\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
    "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\nextractsize=\"4096\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n";
inline const std::string kZImage = "kernel image of the installed release";
inline const std::string kRamdisk = "ramdisk of the installed release";

inline constexpr char kReleaseDir[] = "/volume1/upd@te";
inline constexpr char kUpdaterInRelease[] = "/volume1/upd@te/updater";

// The boot partition holds images and a list they verify against.
inline kelosim::ApplianceSpec UpdateAppliance() {
    kelosim::ApplianceSpec layout = kelosim::ApplianceSpec::Standard();
    layout.files.push_back({.path = "/etc.defaults/VERSION", .content = kInstalledVersion});
    layout.files.push_back({.path = "/etc.defaults/keloinfo.conf", .content = kInstalledInfo});
    auto &boot = layout.bootPartitions[1].files;
    boot.push_back({.path = "zImage", .content = kZImage});
    boot.push_back({.path = "rd.gz", .content = kRamdisk});
    boot.push_back({.path = "checksum.kelo",
                    .content = Entry("zImage", kZImage, 3) + Entry("rd.gz", kRamdisk, 7)});
    boot.push_back({.path = "i211Tools.tgz", .content = "obsolete"});
    auto &volume = layout.volumes[0].files;
    volume.push_back({.path = "upd@te/updater", .hostSource = UPDATER_BIN, .mode = 0755});
    volume.push_back({.path = "upd@te/VERSION", .content = kReleaseVersion});
    return layout;
}

}  // namespace updater_test

#endif
