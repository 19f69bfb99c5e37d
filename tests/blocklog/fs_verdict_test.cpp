// The file-system verdicts and the files read out of an image, on small images made with the
// host's own mkfs: clean as made, not clean once their superblock or table is zeroed.
#include "fs_verdict.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_program.h"
#include "log_fixture.h"

namespace {

using blocklog_test::Scratch;

// A path that ends in a slash is a directory and has no content. The kernel's length, 12, is given
// because the text holds a zero byte: without it the string would end after "kernel", and the
// comparison could not show that such bytes survive extraction.
const blocklog::Tree kFiles = {
    {"/zImage", std::string("kernel\0bytes", 12)},
    {"/boot/", ""},
    {"/boot/version", "7.0.1\n"},
};

// The assertion needs a function that returns void. It ends only this call, marking the test as
// failed with the program's output in the message.
void Host(const std::vector<std::string> &argv) {
    const blocklog::ProgramResult result = blocklog::RunProgram(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
}

// The image, made of kFiles; for vfat FAT16 with one reserved sector, so that the first
// table starts at byte 512.
void Make(blocklog::FsType type, const std::string &image, const Scratch &scratch) {
    const std::string dir = scratch / "files";
    // Creates the parent directory along with boot, so the loop below has only files to write.
    std::filesystem::create_directories(dir + "/boot");
    for (const auto &[path, content] : kFiles) {
        if (path.back() != '/') {
            blocklog_test::Save(dir + path, content);
        }
    }
    // The image starts as an empty file stretched to 16 MiB, since the mkfs programs are given no
    // size of their own.
    std::filesystem::resize_file(blocklog_test::Save(image, ""), 16 << 20);
    switch (type) {
        case blocklog::FsType::kVfat:
            Host({"mkfs.vfat", "-F", "16", "-R", "1", image});
            // mkfs.vfat makes an empty file system, so mtools copies the files in afterwards,
            // without a mount. The variable turns off mtools' own checks of the boot sector.
            Host({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", image, dir + "/zImage",
                  dir + "/boot", "::/"});
            break;
        case blocklog::FsType::kExt2:
            // With -d, mkfs fills the file system from the directory as it makes it, again without
            // a mount.
            Host({"mkfs.ext2", "-q", "-F", "-d", dir, image});
            break;
        default:
            Host({"mkfs.ext4", "-q", "-F", "-d", dir, image});
            break;
    }
}

void Zero(const std::string &image, long offset, long length) {
    // Opening for both reading and writing keeps the existing content; for writing alone the
    // stream would empty the file.
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file << std::string(static_cast<std::size_t>(length), '\0');
}

TEST(BlocklogFsVerdict, CleanAsMadeNotCleanOnceDamaged) {
    const struct {
        const char *name;
        blocklog::FsType type;
        // Bytes in the image. The ext superblock lies at 1024 and is 1024 long; the vfat range
        // covers the first eight 512-byte sectors of the table.
        long offset, length;  // what is zeroed
    } cases[] = {
        {"vfat, its first file allocation table", blocklog::FsType::kVfat, 512, 4096},
        {"ext2, its primary superblock", blocklog::FsType::kExt2, 1024, 1024},
        {"ext4, its primary superblock", blocklog::FsType::kExt4, 1024, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::string image = scratch / "fs.img";
        Make(c.type, image, scratch);
        const blocklog::Verdict made = blocklog::CheckImage(c.type, image);
        EXPECT_TRUE(made.clean) << made.output;
        EXPECT_EQ(made.status, 0);
        blocklog::Tree files = blocklog::ExtractFiles(c.type, image);
        // mkfs makes this directory itself on ext2 and ext4. On vfat there is no such key and the
        // call does nothing.
        files.erase("/lost+found/");
        EXPECT_EQ(files, kFiles);

        Zero(image, c.offset, c.length);
        const blocklog::Verdict damaged = blocklog::CheckImage(c.type, image);
        EXPECT_FALSE(damaged.clean) << damaged.output;
        // A bad verdict has to come with some text that tells why.
        EXPECT_FALSE(damaged.output.empty());
    }
}

TEST(BlocklogFsVerdict, AVfatLeftMountedIsCheckedAsTheKernelMountsIt) {
    Scratch scratch;
    const std::string image = scratch / "fs.img";
    Make(blocklog::FsType::kVfat, image, scratch);
    // Sets the byte in the FAT16 boot sector that marks the volume as still mounted. The temporary
    // stream closes at the end of the statement, so the byte is in the file before the check opens
    // it.
    std::fstream(image, std::ios::binary | std::ios::in | std::ios::out).seekp(0x25) << '\x01';
    const blocklog::Verdict verdict = blocklog::CheckImage(blocklog::FsType::kVfat, image);
    // The mark is reported apart from the verdict: a volume can be dirty and still pass as clean.
    EXPECT_TRUE(verdict.dirty);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_TRUE(blocklog::CheckImage(blocklog::FsType::kVfat, image).dirty)
        << "the mark stays on the image: the next run must find it as the cut left it";
}

// A cut while mounted leaves the journal to replay; the read-only check alone would skip it.
TEST(BlocklogFsVerdict, AnExtJournalIsReplayedIntoTheImageFirst) {
    Scratch scratch;
    const std::string image = scratch / "fs.img";
    Make(blocklog::FsType::kExt4, image, scratch);
    // Sets the flag that tells of a journal to replay, standing in for a cut while mounted.
    Host({"debugfs", "-w", "-R", "feature needs_recovery", image});
    // The flag is bit 0x4 of the field at offset 0x60 of the superblock, which itself starts at
    // byte 1024. The image is loaded afresh on each call, so the second call sees what the check
    // wrote.
    const auto needsRecovery = [&image] {
        const std::string super = blocklog_test::Load(image).substr(1024 + 0x60, 1);
        return (super[0] & 0x4) != 0;
    };
    // Without this the last expectation would also pass on an image that never had the flag.
    ASSERT_TRUE(needsRecovery());
    const blocklog::Verdict verdict = blocklog::CheckImage(blocklog::FsType::kExt4, image);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_FALSE(needsRecovery());
}

TEST(BlocklogFsVerdict, UnreadableImagesAndMissingPrograms) {
    Scratch scratch;
    const std::string image = blocklog_test::Save(scratch / "zero.img", std::string(1 << 20, '\0'));
    for (blocklog::FsType type : {blocklog::FsType::kVfat, blocklog::FsType::kExt2}) {
        // An image that cannot be read is an ordinary verdict for the check, but an exception when
        // files are to be taken out of it.
        EXPECT_FALSE(blocklog::CheckImage(type, image).clean);
        EXPECT_THROW(blocklog::ExtractFiles(type, image), std::runtime_error);
    }
    // A program that cannot be started throws, so it is not mistaken for a bad image.
    EXPECT_THROW(blocklog::RunProgram({"no-such-program-here"}), std::runtime_error);
    EXPECT_EQ(blocklog::ParseFsType("ext4"), blocklog::FsType::kExt4);
    EXPECT_EQ(blocklog::ParseFsType("ntfs"), std::nullopt);
}

}  // namespace
