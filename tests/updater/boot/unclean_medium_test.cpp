// A boot medium a power cut left mounted: its file system's own mark read from the device,
// and the repair before the update writes to it. The damage is the kind a cut leaves on the
// kernel (the block-level states show it): a live file's blocks or clusters counted as free,
// which the next write hands to a new file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_program.h"
#include "interruption_fixture.h"
#include "update_fixture.h"
#include "updater/boot/unclean_medium.h"

namespace {

using namespace updater_test;
namespace fs = std::filesystem;

void PutByte(const std::string &image, off_t offset, unsigned char value) {
    const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << image;
    EXPECT_EQ(pwrite(fd, &value, 1, offset), 1);
    close(fd);
}

unsigned char ByteAt(const std::string &image, off_t offset) {
    unsigned char value = 0;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, &value, 1, offset), 1) << image;
    close(fd);
    return value;
}

unsigned Le16(const std::string &image, off_t offset) {
    return ByteAt(image, offset) | ByteAt(image, offset + 1) << 8;
}

std::string Host(const std::vector<std::string> &argv) {
    const auto result = blocklog::RunProgram(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    return result.output;
}

// ext2: the file's blocks freed in the bitmap, the file system left marked as mounted.
void FreeExtFile(const std::string &image, const std::string &path) {
    const std::string blocks = Host({"debugfs", "-R", "blocks " + path, image});
    std::string commands = "ssv state 0\n";
    std::istringstream words(blocks);
    for (std::string block; words >> block;) {
        commands += "freeb " + block + "\n";
    }
    ASSERT_NE(commands, "ssv state 0\n") << path << " has no blocks";
    const std::string file = image + ".debugfs";
    { std::ofstream(file) << commands; }
    Host({"debugfs", "-w", "-f", file, image});
    fs::remove(file);
}

// vfat (FAT16): the file's clusters freed in every FAT, the dirty bit of a mount set.
void FreeVfatFile(const std::string &image, const std::string &path) {
    const std::string shown = Host({"mshowfat", "-i", image, "::" + path});
    const unsigned sector = Le16(image, 11), reserved = Le16(image, 14), perFat = Le16(image, 22);
    const unsigned fats = ByteAt(image, 16);
    ASSERT_NE(perFat, 0u) << "a FAT16 layout";
    std::smatch m;
    std::string rest = shown;
    int freed = 0;
    // "<5>" or "<5-7>", one run of clusters each.
    while (std::regex_search(rest, m, std::regex("<([0-9]+)(-([0-9]+))?>"))) {
        const unsigned first = std::stoul(m[1]);
        const unsigned last = m[3].matched ? std::stoul(m[3]) : first;
        for (unsigned cluster = first; cluster <= last; ++cluster, ++freed) {
            for (unsigned fat = 0; fat < fats; ++fat) {
                const off_t at = (reserved + fat * perFat) * sector + cluster * 2;
                PutByte(image, at, 0);
                PutByte(image, at + 1, 0);
            }
        }
        rest = m.suffix();
    }
    ASSERT_GT(freed, 0) << shown;
    PutByte(image, 0x25, ByteAt(image, 0x25) | 0x01);
}

std::string ImageOf(const Appliance &appliance, const std::string &partition) {
    return appliance.WorkDir() + "/images/" + partition + ".img";
}

void FreeFile(const Appliance &appliance, const std::string &partition, const std::string &path) {
    if (appliance.FileSystemType("/dev/" + partition) == "vfat") {
        FreeVfatFile(ImageOf(appliance, partition), path);
    } else {
        FreeExtFile(ImageOf(appliance, partition), path);
    }
}

// ext2: the file's inode left allocated with no name (its name's removal reached the disk, its
// inode's did not), the file system left marked as mounted: e2fsck's preen stops there.
void OrphanExtFile(const Appliance &appliance, const std::string &partition,
                   const std::string &path) {
    Host({"debugfs", "-w", "-R", "unlink " + path, ImageOf(appliance, partition)});
    Host({"debugfs", "-w", "-R", "ssv state 0", ImageOf(appliance, partition)});
}

int Said(const RunResult &r, const std::string &text) {
    int count = 0;
    for (const auto &line : r.syslog) {
        count += line.message.find(text) != std::string::npos;
    }
    return count;
}

class ScratchImages : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "unclean-medium.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Made(const std::string &name, const std::vector<std::string> &mkfs) {
        const std::string image = dir_ + "/" + name;
        { std::ofstream(image).close(); }
        fs::resize_file(image, 16 << 20);
        std::vector<std::string> argv = mkfs;
        argv.push_back(image);
        Host(argv);
        return image;
    }
    std::string dir_;
};

TEST_F(ScratchImages, TheMarkOfAMountLeftByAPowerCutIsReadFromTheDevice) {
    const std::string ext2 = Made("ext2", {"mkfs.ext2", "-q", "-F"});
    const std::string ext4 = Made("ext4", {"mkfs.ext4", "-q", "-F"});
    const std::string fat16 = Made("fat16", {"mkfs.vfat", "-F", "16"});
    const std::string fat32 = Made("fat32", {"mkfs.vfat", "-F", "32", "-S", "512", "-s", "1"});
    const std::string none = Made("none", {"true"});
    const off_t extState = 1024 + 58;
    struct Case {
        const char *name;
        std::string image;
        off_t at;  // the byte set to value first, or -1
        unsigned char value;
        MediumKind kind;
        bool unclean;
    } cases[] = {
        {"ext2 unmounted", ext2, -1, 0, MediumKind::Ext, false},
        {"ext2 left mounted", ext2, extState, 0, MediumKind::Ext, true},
        {"ext2 marked with errors", ext2, extState, 3, MediumKind::Ext, true},
        {"ext4 left mounted: its journal mends it", ext4, extState, 0, MediumKind::Ext, false},
        {"ext4 marked with errors", ext4, extState, 3, MediumKind::Ext, true},
        {"FAT16 unmounted", fat16, -1, 0, MediumKind::Vfat, false},
        {"FAT16 left mounted", fat16, 0x25, 1, MediumKind::Vfat, true},
        {"FAT32 unmounted", fat32, -1, 0, MediumKind::Vfat, false},
        {"FAT32 left mounted", fat32, 0x41, 1, MediumKind::Vfat, true},
        {"FAT32's byte at the FAT16 place", fat32, 0x25, 1, MediumKind::Vfat, false},
        {"no file system", none, -1, 0, MediumKind::Unknown, false},
        {"no device", dir_ + "/missing", -1, 0, MediumKind::Unknown, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.at >= 0) {
            PutByte(c.image, c.at, c.value);
        }
        const MediumState state = UPDTMediumState(c.image.c_str());
        EXPECT_EQ(state.kind, c.kind);
        EXPECT_EQ(state.unclean, c.unclean);
        if (c.at >= 0 && c.image != none) {
            // Back as mkfs left it for the next case.
            PutByte(c.image, c.at, c.at == extState ? 1 : 0);
        }
    }
}

class UncleanMediumOn : public OnBothMachines {};
INSTANTIATE_ON_BOTH_MACHINES(UncleanMediumOn);

// The live kernel's (and on the factory partition the live loader's) blocks counted as free
// after a cut: an update written onto that hands them to its own new files and frees them
// again with the old names, so the partition it leaves is damaged (on vfat the new loader holds
// another file's bytes). Repaired first, the update writes onto a sound file system and leaves
// it clean.
TEST_P(UncleanMediumOn, AMediumLeftMountedByAPowerCutIsRepairedBeforeTheUpdateWritesToIt) {
    const struct {
        const char *name;
        const char *partition;
        void (*damage)(const Appliance &, const std::string &, const std::string &);
        const char *path;
    } cases[] = {
        {"the kernel's blocks free", "keloboot2", FreeFile, "/zImage"},
        {"the loader's blocks free", "keloboot1", FreeFile, "/EFI/boot/KeloBootLoader.efi"},
        {"an inode without a name", "keloboot2", OrphanExtFile, "/vendor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(BothMediaOn(GetParam()).layout());
        c.damage(appliance, c.partition, c.path);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(FsckBootMedia(appliance), "clean");
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), kNewZImage);
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/EFI/boot/KeloBootLoader.efi"),
                  kNewBootLoader);
        EXPECT_EQ(Said(r, "/dev/" + std::string(c.partition) + " repaired"), 1)
            << "repaired once, by the first mount";
    }
}

// A checker that fails (here a stand-in that cannot run): the update writes nothing to that
// partition and fails as with a medium it cannot mount.
TEST(UncleanMedium, AMediumItsRepairLeavesUncleanIsNotWritten) {
    ApplianceSpec layout = BothMediaOn(Machine::Namespaces).layout();
    layout.files.push_back(
        {.path = "/sbin/e2fsck", .content = "#!/bin/sh\nexit 8\n", .mode = 0755});
    Appliance appliance(layout);
    OrphanExtFile(appliance, "keloboot2", "/vendor");
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 21) << r.err;
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), kZImage);
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/EFI/boot/KeloBootLoader.efi"),
              kOldBootLoader);
    EXPECT_FALSE(appliance.Exists(kBackupDir));
    EXPECT_GE(Said(r, "/dev/keloboot2 is not clean after its repair"), 1);
    EXPECT_EQ(Said(r, "repaired"), 0);
}

}  // namespace

// A boot partition mounted read-write elsewhere reads as not valid (ext2 marks it so while it is
// mounted): that is a live file system, never a cut's leftover, and no checker runs on it.
TEST(UncleanMedium, AMediumMountedElsewhereIsNeverChecked) {
    Appliance appliance(BothMediaOn(Machine::Namespaces).layout());
    RunResult r =
        Update(appliance, {},
               {.before = "mkdir -p /run/elsewhere && mount -t ext2 /dev/keloboot2 /run/elsewhere",
                .after = "umount /run/elsewhere"});
    EXPECT_EQ(Said(r, "left mounted"), 0);
    EXPECT_EQ(Said(r, "is not clean after its repair"), 0);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
}
