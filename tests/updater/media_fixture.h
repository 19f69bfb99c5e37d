// What the tests of interrupted updates compare: every file of both boot media (the boot
// partition and the factory partition), what the backup holds of each, which set a medium
// holds against the sets before and after an update, and a release that writes both media.
#ifndef TESTS_UPDATER_MEDIA_FIXTURE_H
#define TESTS_UPDATER_MEDIA_FIXTURE_H

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "appliance.h"
#include "update_fixture.h"

namespace updater_test {

// Every file of a tree, by its path below it.
using Files = std::map<std::string, std::string>;

// The backup of the old files on the volume, the factory partition's below its name there,
// and the update record beside it.
inline constexpr char kBackupDir[] = "/volume1/kelob@ckup";
inline constexpr char kFactoryInBackup[] = "keloboot1/";
inline constexpr char kRecordFile[] = "/volume1/kelob@ckup.record";
// What the release's vendor file holds.
inline constexpr char kVenderContent[] = "vendor data of the first release";

// The obsolete tool archives the update removes before it backs anything up belong to
// neither set.
inline bool Obsolete(const std::string &path) {
    return path == "i211Tools.tgz" || path == "i211-tools.txz" ||
           path == "realtek-r8168-pg-tools.txz";
}

// What a file system's repair keeps of data no name held any more: ext's "lost+found/" and
// vfat's "FSCK0000.REC" ... in the root (fsck.vfat -a salvages lost chains to files).
inline bool Salvaged(const std::string &path) {
    const bool rec = path.size() == 12 && path.rfind("FSCK", 0) == 0 &&
                     path.compare(8, 4, ".REC") == 0 &&
                     path.find_first_not_of("0123456789", 4) == 8;
    return path.rfind("lost+found", 0) == 0 || rec;
}

// Whether a path below a medium's root is one of its files to compare: what a repair salvaged
// and the obsolete archives are not.
inline bool Compared(const std::string &path) {
    return !Salvaged(path) && !Obsolete(path);
}

inline Files Snapshot(const std::string &root) {
    namespace fs = std::filesystem;
    Files files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        return files;
    }
    for (const auto &entry : fs::recursive_directory_iterator(root, ec)) {
        std::string path = fs::relative(entry.path(), root).string();
        if (!Compared(path) || !entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[path] = text.str();
    }
    return files;
}

struct Media {
    Files boot;
    Files factory;
    bool operator==(const Media &) const = default;
};

inline Media Read(const kelosim::Appliance &appliance) {
    return {Snapshot(appliance.HostPath("/dev/keloboot2/.")),
            Snapshot(appliance.HostPath("/dev/keloboot1/."))};
}

// What a backup directory's files hold: the boot partition's files at its top, the factory
// partition's below its name.
inline Media BackupOf(const Files &backupFiles) {
    Media backup;
    for (const auto &[path, content] : backupFiles) {
        if (path.rfind(kFactoryInBackup, 0) == 0) {
            backup.factory[path.substr(sizeof kFactoryInBackup - 1)] = content;
        } else if (!path.empty() && path.find('/') == std::string::npos && path[0] != '.') {
            backup.boot[path] = content;
        }
    }
    return backup;
}

inline Media Backup(const kelosim::Appliance &appliance) {
    return BackupOf(Snapshot(appliance.HostPath(kBackupDir)));
}

// The backup holds a medium's whole old set when every file the update changes there is in
// it as it was (a file the update adds has nothing to hold).
inline bool HoldsOldSet(const Files &backup, const Files &before, const Files &after) {
    for (const auto &[path, content] : before) {
        auto changed = after.find(path);
        if (changed != after.end() && changed->second == content) {
            continue;
        }
        auto held = backup.find(path);
        if (held == backup.end() || held->second != content) {
            return false;
        }
    }
    return true;
}

// Equal but for the files named: those a release leaves untouched may be as the earlier,
// installed update left them or as they were before it.
inline bool EqualBut(Files a, Files b, const std::vector<std::string> &untouched) {
    for (const std::string &path : untouched) {
        a.erase(path);
        b.erase(path);
    }
    return a == b;
}

// A release without the vendor file leaves the partition's as it finds it.
inline std::vector<std::string> LeftAlone(bool vender) {
    return vender ? std::vector<std::string>{} : std::vector<std::string>{"vendor"};
}

// What a medium holds after the next run: "old", "new" (of the first release, or of the next
// run's own), "mixed", with "+backup" when the backup holds the whole old set.
inline std::string Holds(const Files &now, const Files &before, const Files &after,
                         const Files &otherAfter, bool otherVender, const Files &backup) {
    std::string set = now == before                                                       ? "old"
                      : now == after || EqualBut(now, otherAfter, LeftAlone(otherVender)) ? "new"
                                                                                          : "mixed";
    return set + (set == "mixed" && HoldsOldSet(backup, before, after) ? "+backup" : "");
}

// What an interrupted update left on a medium: "old", "new" or "mixed", with "+backup" when
// the update changes the medium and the backup holds its whole old set.
inline std::string Holds(const Files &now, const Files &before, const Files &after,
                         const Files &backup) {
    std::string set = now == before ? "old" : now == after ? "new" : "mixed";
    return set + (before != after && HoldsOldSet(backup, before, after) ? "+backup" : "");
}

// The promise, on what Holds tells of a medium: its old set, its new set, or its whole old set
// in the backup.
inline bool KeepsTheInvariant(const std::string &holds) {
    return holds.rfind("old", 0) == 0 || holds.rfind("new", 0) == 0 ||
           holds.find("+backup") != std::string::npos;
}

// What each medium holds, against the sets before and after an update.
struct MediaHeld {
    std::string boot;
    std::string factory;
    bool Kept() const { return KeepsTheInvariant(boot) && KeepsTheInvariant(factory); }
};

inline MediaHeld HeldBy(const Media &now, const Media &backup, const Media &before,
                        const Media &after) {
    return {Holds(now.boot, before.boot, after.boot, backup.boot),
            Holds(now.factory, before.factory, after.factory, backup.factory)};
}

inline MediaHeld HeldBy(const kelosim::Appliance &appliance, const Media &before,
                        const Media &after) {
    return HeldBy(Read(appliance), Backup(appliance), before, after);
}

// A partition's file system, checked without changes: "clean" or "errors".
inline std::string FsckPartition(const kelosim::Appliance &appliance, const std::string &name) {
    const bool vfat = appliance.FileSystemType("/dev/" + name) == "vfat";
    std::string image = appliance.WorkDir() + "/images/" + name + ".img";
    std::string command =
        (vfat ? "fsck.vfat -n '" : "e2fsck -n -f '") + image + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean" : "errors";
}

// A release that writes both boot media: new images for the boot partition and, with vender,
// the vendor file; a new boot loader for the factory partition (its version 4 over the
// installed 3, on a current model, so the loader is upgraded). The installed vendor file is
// the partition's own either way.
inline kelosim::ApplianceSpec BothMediaAppliance(bool vender) {
    kelosim::ApplianceSpec layout = UpdateAppliance();
    SetFactoryPartition(layout, "3");
    AddReleaseBootLoader(layout, "4");
    // The release's list has a line for the loader's version too, as a built release's has:
    // the recovery copy takes every file of the release with its line.
    FindFile(layout.volumes[0].files, kReleaseList)->content +=
        Entry("GRUB_VER", GrubVersionFile("4"), 2);
    SetHardware(layout, "OVX1000\n", "25556");
    layout.bootPartitions[1].files.push_back({.path = "vendor", .content = "vendor as installed"});
    if (vender) {
        AddReleaseVender(layout, kVenderContent);
    }
    // The BIOS flash joins this release here: its image and flash tool in the release, and
    // the medium it writes beside the two in Media, so that every check compares it too.
    return layout;
}

}  // namespace updater_test

#endif
