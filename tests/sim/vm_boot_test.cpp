// The firmware's boot of two partition images, where it goes wrong: a loader that finds no
// kernel says so and halts the machine; a kernel that does not start hangs it, and the boot is
// cut off at its deadline. Either way the outcome names no release and the console is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_exec.h"
#include "vm_boot.h"

namespace {

namespace fs = std::filesystem;

class BootImages : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vm-boot.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        factory_ = dir_ + "/factory.img";
        std::ofstream(factory_).close();
        fs::resize_file(factory_, 16 << 20);
        kelosim::RunHostTool({"mkfs.vfat", factory_});
        kelosim::RunHostTool({"mmd", "-i", factory_, "::/EFI", "::/EFI/boot"});
        kelosim::RunHostTool({"mcopy", "-i", factory_, kelosim::BootAsset("loader-4.efi"),
                              "::/EFI/boot/KeloBootLoader.efi"});
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The boot partition: the kernel at zImage (a host file) with the new release's ramdisk, or
    // nothing.
    std::string BootPartition(const std::string &zImage) {
        fs::create_directories(dir_ + "/tree");
        if (!zImage.empty()) {
            fs::copy_file(zImage, dir_ + "/tree/zImage");
            fs::copy_file(kelosim::BootAsset("rd-42218.gz"), dir_ + "/tree/rd.gz");
        }
        const std::string image = dir_ + "/boot.img";
        kelosim::RunHostTool({"mkfs.ext2", "-q", "-F", "-d", dir_ + "/tree", image, "32M"});
        return image;
    }

    std::string dir_, factory_;
};

TEST_F(BootImages, ALoaderThatFindsNoKernelHaltsTheMachine) {
    const kelosim::BootOutcome outcome =
        kelosim::BootImages(factory_, BootPartition(""), dir_ + "/run", std::chrono::seconds(60));
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.loader, "4");
    EXPECT_EQ(outcome.release, "");
    EXPECT_TRUE(fs::exists(outcome.console));
}

TEST_F(BootImages, AKernelThatDoesNotStartIsCutOffAtTheDeadline) {
    // Debian's kernel with its compressed payload damaged halfway: it stops where it unpacks.
    std::string kernel;
    {
        std::ifstream in(kelosim::BootAsset("zImage"), std::ios::binary);
        kernel.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t i = kernel.size() / 2; i < kernel.size() / 2 + 4096; ++i) {
        kernel[i] = static_cast<char>(~kernel[i]);
    }
    const std::string damaged = dir_ + "/damaged";
    std::ofstream(damaged, std::ios::binary) << kernel;
    const kelosim::BootOutcome outcome = kelosim::BootImages(
        factory_, BootPartition(damaged), dir_ + "/run", std::chrono::seconds(20));
    EXPECT_FALSE(outcome.ended);
    EXPECT_EQ(outcome.loader, "4");
    EXPECT_EQ(outcome.release, "");
    EXPECT_GE(outcome.seconds, 20.0);
}

}  // namespace
