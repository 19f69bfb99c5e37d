// The partition table reader: its reading of the tool's first line, through a stand-in whose
// output the test sets, and end to end on a real DOS table read by the platform stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::PartitionSpec;
using updater_test::RunProbe;

// "SIZE START ID" as the probe prints it; a failed read leaves start and id at 1.
std::string Read(Appliance &appliance, int partition, const std::string &disk) {
    // A read that fails still ends the probe with exit code 0, so failure shows only in the
    // printed text. The check is non-fatal, and the output is returned even when it fails.
    kelosim::RunResult r = RunProbe(appliance, {"partition", std::to_string(partition), disk});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    return r.out;
}

// The tool prints what /tmp/sfdisk.out holds and records its arguments.
constexpr char kScriptedTool[] = "#!/bin/sh\necho \"$@\" > /tmp/sfdisk.args\ncat /tmp/sfdisk.out\n";

// The words after the device name are taken as start, end, size and id. For "/dev/sda1 2048
// 4982527 4980480 fd Linux raid autodetect" the end 4982527 is dropped and the rest is printed
// size first: "4980480 2048 fd". A lone "*" shifts the positions by one, and an id counts only
// when another word follows it.
TEST(PartitionTable, ReadsTheFirstLineByWordPosition) {
    struct Case {
        const char *name;
        std::string output;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"device name, then start, end, size, id and description",
         "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n", "4980480 2048 fd\n"},
        {"boot-flag column after the device name",
         "/dev/sda1   *   2048   100351   98304  83  Linux\n", "98304 2048 83\n"},
        {"tabs between the words", "/dev/sda3\t1333332\t1337427\t4096\t83\tLinux\n",
         "4096 1333332 83\n"},
        {"a line that begins with a blank has no device name", "  2048 4982527 4980480 fd Linux\n",
         "4980480 2048 fd\n"},
        {"only the first line counts",
         "/dev/sda1 63 1000 938 83 Linux\n/dev/sda1 2048 4982527 4980480 fd Linux\n",
         "938 63 83\n"},
        {"no description after the id", "/dev/sda1 2048 4982527 4980480 fd\n", "-1 1 1\n"},
        {"too few words", "/dev/sda1 2048 4982527\n", "-1 1 1\n"},
        {"a word that is no number", "/dev/sda1 start 4982527 4980480 fd Linux\n", "-1 1 1\n"},
        // strtoull would skip these and read on.
        {"a form feed before a number", "/dev/sda1 2048 4982527 \f4980480 fd Linux\n", "-1 1 1\n"},
        {"a sign behind a vertical tab", "/dev/sda1 \v-2048 4982527 4980480 fd Linux\n",
         "-1 1 1\n"},
        {"a hexadecimal prefix on the id", "/dev/sda1 2048 4982527 4980480 0x83 Linux\n",
         "-1 1 1\n"},
        {"no output at all", "", "-1 1 1\n"},
    };
    ApplianceSpec layout = ApplianceSpec::Standard();
    // The scripted tool takes the place of sfdisk under its usual path, and mode 0755 lets it be
    // executed.
    layout.files.push_back({.path = "/usr/sbin/sfdisk", .content = kScriptedTool, .mode = 0755});
    Appliance appliance(layout);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One appliance serves all the cases, so the output must be replaced before each read;
        // otherwise the tool would print the previous case's line.
        appliance.WriteFile({.path = "/tmp/sfdisk.out", .content = c.output});
        EXPECT_EQ(Read(appliance, 1, "/dev/sda"), c.expected);
        // The partition number becomes the -N option, and the tool is asked for sectors with -uS.
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/sfdisk.args"), "-l -uS -N1 /dev/sda\n");
    }
}

TEST(PartitionTable, TheDiskIsNamedWithOrWithoutItsDevicePrefix) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.files.push_back({.path = "/usr/sbin/sfdisk", .content = kScriptedTool, .mode = 0755});
    layout.files.push_back(
        {.path = "/tmp/sfdisk.out", .content = "/dev/sdb7 4096 8191 4096 83 Linux\n"});
    Appliance appliance(layout);
    for (const char *disk : {"/dev/sdb", "sdb"}) {
        SCOPED_TRACE(disk);
        // Here size and start are both 4096, since 4096 to 8191 inclusive is 4096 sectors.
        EXPECT_EQ(Read(appliance, 7, disk), "4096 4096 83\n");
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/sfdisk.args"), "-l -uS -N7 /dev/sdb\n");
    }
    // The reads above left their arguments in this file. Any run of the tool would overwrite the
    // marker, so finding it intact shows that partition 0 is refused before the tool starts.
    appliance.WriteFile({.path = "/tmp/sfdisk.args", .content = "not run"});
    EXPECT_EQ(Read(appliance, 0, "sdb"), "-1 1 1\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/sfdisk.args"), "not run");
}

TEST(PartitionTable, ReadsTheRealTableThroughThePartitionTool) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    // Partitions 1 and 3 have fixed starts that are checked as they stand; the others are placed
    // by the rule below. Type 5 makes the fourth an extended partition, which holds the logical
    // partitions 5 and 6.
    layout.systemDisk = kelosim::DiskSpec{
        "sda",
        {PartitionSpec{.startSector = 2048, .sectors = 530082, .bootable = true},
         PartitionSpec{.sizeMiB = 1}, PartitionSpec{.startSector = 1333332, .sectors = 4096},
         PartitionSpec{.sizeMiB = 8, .typeId = "5"}, PartitionSpec{.sizeMiB = 2, .typeId = "fd"},
         PartitionSpec{.sizeMiB = 1}}};
    Appliance appliance(layout);
    // Unplaced partitions start on the next whole MiB; a logical one leaves a MiB for its
    // boot record.
    auto mib = [](std::uint64_t sector) { return (sector + 2047) / 2048 * 2048; };
    // Partition 1 ends before sector 532130, which rounds up to 532480, or 260 MiB.
    const std::uint64_t second = mib(2048 + 530082);
    // Partition 3 ends before sector 1337428. The extended partition therefore starts at 1339392,
    // and its first logical partition one MiB later, at 1341440.
    const std::uint64_t fifth = mib(1333332 + 4096) + 2048;
    // Partition 5 ends exactly on a MiB boundary, 1345536, so rounding adds nothing and only the
    // boot record's MiB is left free: 1347584.
    const std::uint64_t sixth = mib(fifth + 4096) + 2048;
    EXPECT_EQ(Read(appliance, 1, "/dev/sda"), "530082 2048 83\n");
    EXPECT_EQ(Read(appliance, 2, "sda"), "2048 " + std::to_string(second) + " 83\n");
    EXPECT_EQ(Read(appliance, 3, "/dev/sda"), "4096 1333332 83\n");
    // The extended partition starts where the boot record of partition 5 lies, and 8 MiB are 16384
    // sectors of 512 bytes.
    EXPECT_EQ(Read(appliance, 4, "/dev/sda"), "16384 " + std::to_string(fifth - 2048) + " 5\n");
    EXPECT_EQ(Read(appliance, 5, "/dev/sda"), "4096 " + std::to_string(fifth) + " fd\n");
    EXPECT_EQ(Read(appliance, 6, "/dev/sda"), "2048 " + std::to_string(sixth) + " 83\n");
    // The table ends at partition 6, so a number past it gives the failed read's values.
    EXPECT_EQ(Read(appliance, 7, "/dev/sda"), "-1 1 1\n");
}

}  // namespace
