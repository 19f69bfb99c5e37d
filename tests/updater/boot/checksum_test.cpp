// Checksum lists against real files in a simulated appliance, with the checksum tool's
// stand-in at "/usr/bin/cksum".
#include <gtest/gtest.h>
#include <syslog.h>

#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "checksum_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using updater_test::Entry;

// The probe prints each verdict as four hex digits, so kMismatch arrives as "0x3800". kNoList
// means there is no list file and kOffset a sample position smaller than the file. The other
// refusals in the table, an empty list and a name that leaves the directory among them, give
// kMismatch.
constexpr int kOk = 0x0000, kMismatch = 0x3800, kOffset = 0x3200, kNoList = 0x0900;

// 29 bytes here and 7 below. Cases() samples four bytes at offset 5 of this text and at offset 1
// of the other, so neither may shrink below 9 and 5 bytes.
const std::string kKernel = "kernel image bytes 0123456789";
const std::string kRamdisk = "ramdisk";

struct Case {
    const char *name;
    std::map<std::string, std::string> files;  // relative name -> content ("->x": link to x)
    // An empty string still creates a list file and must give kMismatch; only "-" leaves the file
    // out and gives kNoList.
    std::string list;                          // checksum.kelo; "-" for none
    int code;
};

// Starts from two correct entries and derives many of the bad lists by a single edit, so that a
// refusal points to one cause. An entry holds checksum, size, name, position and sample sum, and
// the position is the size plus the sample offset: 29 + 5 = 34 for zImage, 7 + 1 = 8 for rd.gz.
std::vector<Case> Cases() {
    std::string kernel = Entry("zImage", kKernel, 5);
    std::string ramdisk = Entry("rd.gz", kRamdisk, 1);
    std::string kernelNoLf = kernel.substr(0, kernel.size() - 1);
    // The trailer repeats the column totals of both entries: sizes 29 + 7 = 36, positions 34 + 8 =
    // 42, and the sample sums added up below.
    long totalSize = static_cast<long>(kKernel.size() + kRamdisk.size());
    long totalPos = totalSize + 5 + 1;
    // Bytes 5 to 8 of the kernel text, "l im", give 354 and bytes 1 to 4 of "ramdisk", "amdi",
    // give 411, 765 together. The offsets must match those passed to Entry above, or the correct
    // trailer would be refused too.
    long totalSum = 0;
    for (long i = 5; i < 9; ++i)
        totalSum += static_cast<unsigned char>(kKernel[i]);
    for (long i = 1; i < 5; ++i)
        totalSum += static_cast<unsigned char>(kRamdisk[i]);
    // Only the position total moves: a delta of 1 turns 42 into 43 while the other two totals stay
    // right.
    auto trailer = [&](long posDelta) {
        return "# Kelocksum " + std::to_string(totalSize) + " " +
               std::to_string(totalPos + posDelta) + " " + std::to_string(totalSum) + "\n";
    };
    std::string wrongCrc = kernel;
    // Swaps the first digit for a different one and keeps the number of digits, so the limit on
    // the field's length cannot be what refuses the entry.
    wrongCrc[0] = wrongCrc[0] == '1' ? '2' : '1';
    // Bad entries stay correct in the other respects where possible. Sixteen leading zeros do not
    // change the checksum's value, so only its length can be refused. A link's size is the length
    // of its text: "/tmp/outside" has 12 characters, and 12 + 2 gives position 14.
    return {
        {"one entry without a final line feed", {{"zImage", kKernel}}, kernelNoLf, kOk},
        {"two entries, leading blanks and tabs",
         {{"zImage", kKernel}, {"rd.gz", kRamdisk}},
         " \t" + kernel + ramdisk,
         kOk},
        {"entry then a blank line", {{"zImage", kKernel}}, kernel + "\n", kMismatch},
        {"empty list", {{"zImage", kKernel}}, "", kMismatch},
        {"no list", {{"zImage", kKernel}}, "-", kNoList},
        {"file does not exist", {}, kernel, kMismatch},
        {"foreign comment line", {{"zImage", kKernel}}, "# note\n" + kernel, kMismatch},
        {"comment after an entry", {{"zImage", kKernel}}, kernel + "#Kelo 1 2 3\n", kMismatch},
        {"trailer after two entries, garbage after it",
         {{"zImage", kKernel}, {"rd.gz", kRamdisk}},
         kernel + ramdisk + trailer(0) + "junk\n",
         kOk},
        {"trailer with a second total off by one",
         {{"zImage", kKernel}, {"rd.gz", kRamdisk}},
         kernel + ramdisk + trailer(1),
         kMismatch},
        {"trailer without any entry", {}, "# Kelocksum 0 0 0\n", kMismatch},
        {"missing field",
         {{"zImage", kKernel}},
         kernel.substr(0, kernel.rfind(' ')) + "\n",
         kMismatch},
        {"wrong checksum", {{"zImage", kKernel}}, wrongCrc, kMismatch},
        {"wrong sample sum",
         {{"zImage", kKernel}},
         kernel.substr(0, kernel.rfind(' ')) + " 1\n",
         kMismatch},
        {"wrong size", {{"zImage", kKernel + "x"}}, kernel, kMismatch},
        {"checksum field longer than 15 digits",
         {{"zImage", kKernel}},
         "0000000000000000" + kernel,
         kMismatch},
        {"sample position below the size",
         {{"zImage", kKernel}},
         std::to_string(standins::Crc32Update(
             0, reinterpret_cast<const unsigned char *>(kKernel.data()), kKernel.size())) +
             " " + std::to_string(kKernel.size()) + " zImage 3 0\n",
         kOffset},
        {"two-byte file sampled whole at offset 0", {{"ab", "ab"}}, Entry("ab", "ab", 0), kOk},
        {"empty file", {{"empty", ""}}, "0 0 empty 0 2767\n", kOk},
        {"name climbing out of the directory",
         {{"zImage", kKernel}},
         Entry("../outside", kKernel, 5),
         kMismatch},
        // Link entries are otherwise right (a link is listed by its text's length), so only
        // the containment check can refuse them.
        {"symbolic link leading out", {{"link", "->/tmp/outside"}}, "0 12 link 14 2\n", kMismatch},
        {"link into a sibling that shares the prefix",
         {{"link", "->../sibx/zImage"}},
         "0 14 link 16 2\n",
         kMismatch},
        {"symbolic link inside, sampled as a link",
         {{"target", kKernel}, {"link", "->target"}},
         "0 6 link 8 2\n",
         kOk},
        {"FIFO and character device", {}, "0 0 fifo 51 1824\n0 0 null 130 1814\n", kOk},
    };
}

// Gives every case its own directory, checks them all in one probe run and compares the printed
// codes line by line. The order of the cases, of the directories in argv and of the output lines
// must therefore stay the same.
TEST(ChecksumList, VerifierCodes) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    // Targets for the names and links that leave their directory. They exist with the kernel's
    // bytes, so "../outside" matches its entry in content and is refused for its place alone.
    layout.files.push_back({.path = "/tmp/outside", .content = kKernel});
    layout.files.push_back({.path = "/tmp/sibx/zImage", .content = kKernel});
    auto cases = Cases();
    std::vector<std::string> argv = {BOOT_PROBE_BIN, "cksum-check"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string dir = "/tmp/case" + std::to_string(i);
        // "/tmp/sibx" shares this directory's name as a prefix.
        if (std::string(cases[i].name).find("sibling") != std::string::npos) {
            // With this name, "/tmp/sibx/zImage" starts with the directory's own path, and a
            // comparison that ignores the following "/" would take the link's target as inside.
            dir = "/tmp/sib";
        }
        for (const auto &[name, content] : cases[i].files) {
            if (content.rfind("->", 0) == 0) {
                layout.files.push_back(
                    {.path = dir + "/" + name, .symlinkTarget = content.substr(2)});
            } else {
                layout.files.push_back({.path = dir + "/" + name, .content = content});
            }
        }
        // Makes the directory exist even for a case that has neither files nor a list.
        layout.files.push_back({.path = dir + "/.keep", .content = ""});
        if (cases[i].list != "-") {
            layout.files.push_back({.path = dir + "/checksum.kelo", .content = cases[i].list});
        }
        argv.push_back(dir);
    }
    Appliance appliance(layout);
    std::string fifoDir;
    // Finds the directory by the case's name, so the table can be reordered; renaming the case
    // without "FIFO" would leave fifoDir empty.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (std::string(cases[i].name).find("FIFO") != std::string::npos) {
            fifoDir = "/tmp/case" + std::to_string(i);
        }
    }
    // The two special files are made by the shell before the probe starts. The && chain stops at
    // the first failure, which the exit code check below reports, and exec lets the probe's exit
    // code stand for the whole script.
    std::string script = "mkfifo " + fifoDir + "/fifo && mknod " + fifoDir + "/null c 1 3 && exec";
    for (const auto &arg : argv) {
        script += " '" + arg + "'";
    }
    auto r = appliance.Run({"/bin/sh", "-c", script});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::istringstream out(r.out);
    for (const auto &c : cases) {
        std::string code;
        // If the probe printed too few lines, the code stays empty and the comparison fails under
        // the name of the first case left without one.
        std::getline(out, code);
        char expected[16];
        snprintf(expected, sizeof expected, "0x%04X", c.code);
        EXPECT_EQ(code, expected) << c.name;
    }
    // The log covers the whole run, so these two lines show that both refusals occurred, not which
    // case caused them.
    EXPECT_TRUE(r.Logged("Realpath is not compatible with input path"));
    EXPECT_TRUE(r.Logged("Failed to get realpath["));
}

// Round trip: lists written by the updater and by the packing tool must pass the verifier. The
// one-byte file covers content shorter than the four-byte sample, and "tiny/t" a relative path.
TEST(ChecksumList, WrittenListsVerify) {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.files.push_back(
        {.path = "/tmp/staged/hda1.tgz", .content = std::string(5000, 'z') + "!"});
    layout.files.push_back({.path = "/tmp/tiny/t", .content = "x"});
    layout.files.push_back({.path = "/tmp/release/zImage", .content = kKernel});
    layout.files.push_back({.path = "/tmp/release/rd.gz", .content = kRamdisk});
    Appliance appliance(layout);
    // write-list prints 1 for a written list and 0 for the missing file, yet exits with 0 either
    // way, so the && chain goes on to the verifier. The expected output is thus 1, 1, 0, the
    // directory, then three codes.
    auto r = appliance.Run({"/bin/sh", "-c",
                            std::string("cd /tmp && ") + BOOT_PROBE_BIN +
                                " write-list /tmp/staged/hda1.tgz && " + BOOT_PROBE_BIN +
                                " write-list tiny/t && " + BOOT_PROBE_BIN +
                                " write-list /tmp/staged/missing && " + KELOCKSUM_BIN +
                                " --trailer /tmp/release zImage rd.gz && pwd && " + BOOT_PROBE_BIN +
                                " cksum-check /tmp/staged /tmp/tiny /tmp/release"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "1\n1\n0\n/tmp\n0x0000\n0x0000\n0x0000\n");
    EXPECT_TRUE(r.Logged("checksum of hda1.tgz is written"));
    EXPECT_TRUE(r.Logged("missing not exists!"));
    std::string list = appliance.ReadFileOrEmpty("/tmp/staged/checksum.kelo");
    // Pins the start of the line only: checksum, 5001 bytes and name. The position and sum that
    // follow are covered by the verifier's run above.
    EXPECT_EQ(
        list.rfind(
            std::to_string(standins::Crc32Update(
                0, reinterpret_cast<const unsigned char *>((std::string(5000, 'z') + "!").data()),
                5001)) +
                " 5001 hda1.tgz ",
            0),
        0u)
        << list;
}

// A list that the file system cannot take (here a full one: the write is buffered, so it fails
// at the close) is not written, whatever part of it reached the file.
TEST(ChecksumList, AListTheVolumeCannotHoldIsNotWritten) {
    Appliance appliance(ApplianceSpec::Standard());
    // The archive is written before dd fills the volume, as it would find no room afterwards. dd
    // ends with an error once the space is gone, and "true" keeps that from breaking the && chain.
    auto r = appliance.Run(
        {"/bin/sh", "-c",
         std::string("mkdir -p /tmp/full && mount -t tmpfs -o size=64k tmpfs /tmp/full && "
                     "echo archive > /tmp/full/hda1.tgz && "
                     "{ dd if=/dev/zero of=/tmp/full/fill bs=4k 2>/dev/null; true; } && ") +
             BOOT_PROBE_BIN + " write-list /tmp/full/hda1.tgz"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    EXPECT_TRUE(r.Logged("writing unequal bytes to file"));
    EXPECT_FALSE(r.Logged("checksum of hda1.tgz is written"));
}

// The position argument is the file size plus the wanted offset, and the second output column is
// the offset really used. A file under four bytes is summed whole, "ab" giving 97 + 98 = 195. A
// position below the size is refused, with the position echoed and sum and size left at 0.
TEST(ChecksumList, SampleWindowStaysInsideTheFile) {
    struct Case {
        const char *content;
        const char *position;
        const char *expected;  // rc position sum size
    };
    // "abcdef": a=97 ... f=102.
    const Case cases[] = {
        {"abcdef", "6", "0x0000 0 394 6"},   // offset 0: a+b+c+d
        {"abcdef", "8", "0x0000 2 402 6"},   // offset 2: c+d+e+f
        {"abcdef", "9", "0x0000 2 402 6"},   // offset 3 leaves 3 bytes: S - 4 = 2
        {"abcdef", "11", "0x0000 1 398 6"},  // offset 5 >= 4: 5 - 4 = 1
        {"ab", "2", "0x0000 0 195 2"},      {"abcdef", "5", "0x3200 5 0 0"},
    };
    ApplianceSpec layout = ApplianceSpec::Standard();
    Appliance appliance(layout);
    for (const auto &c : cases) {
        // The same path is rewritten for each row, so each probe run must come before the next
        // write.
        appliance.WriteFile({.path = "/tmp/f", .content = c.content});
        auto r = appliance.Run({BOOT_PROBE_BIN, "sample", "/tmp/f", c.position});
        EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.content << " @" << c.position;
    }
}

// The verifier writes the tool's output to "cksum.tmp" in the run's own scratch directory and
// then samples the file. Whatever rewrites the scratch file at that moment (only root can
// there); here a lease on the listed file lets the test do that at the sample's open. The
// verdict must rest on what the tool told this run.
TEST(ChecksumList, TheVerdictRestsOnThisRunsToolOutput) {
    const std::string crc = std::to_string(updater_test::Crc32(kKernel));
    const std::string size = std::to_string(kKernel.size());
    struct Case {
        const char *name;
        std::string toolChecksum;  // what the stand-in tool prints as the checksum
        std::string planted;       // what replaces the scratch file meanwhile
        const char *code;
    };
    const Case cases[] = {
        {"right tool output, a mismatch planted", crc, "1 " + size + " zImage\n", "0x0000"},
        {"wrong tool output, a match planted", "1", crc + " " + size + " zImage\n", "0x3800"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = ApplianceSpec::Standard();
        // A tool that answers without opening the file, so the sample's open is the first.
        for (auto &file : layout.files) {
            if (file.path == "/usr/bin/cksum") {
                file.hostSource.clear();
                file.content = "#!/bin/sh\necho \"" + c.toolChecksum + " " + size + " $3\"\n";
            }
        }
        layout.files.push_back({.path = "/tmp/case/zImage", .content = kKernel});
        layout.files.push_back(
            {.path = "/tmp/case/checksum.kelo", .content = Entry("zImage", kKernel, 5)});
        Appliance appliance(layout);
        const std::string probe = BOOT_PROBE_BIN;
        auto r = appliance.Run(
            {"/bin/sh", "-c",
             probe + " plant-on-open /tmp/case/zImage '/run/updater-scratch.*/cksum.tmp' '" +
                 c.planted +
                 "' > /tmp/planter & while [ ! -s /tmp/planter ]; do sleep 0.05; done; " + probe +
                 " cksum-check /tmp/case; wait; cat /tmp/planter"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, std::string(c.code) + "\nready\nplanted\n") << c.name << r.err;
        // The planted file went with the run's scratch directory.
        EXPECT_EQ(updater_test::ScratchDirsLeft(appliance), std::vector<std::string>{}) << c.name;
    }
}

// All three failures give the same verdict, so only the logged error state tells them apart:
// 0x0700 for a missing name, 0x8100 for a path through a regular file or a link loop.
TEST(ChecksumList, ARealpathFailureLogsItsOwnCause) {
    struct Case {
        const char *name;
        const char *entryName;
        const char *errorState;  // code and file of the error state the line prints
    };
    const Case cases[] = {
        {"listed file missing", "gone", "0x0700 cksum_check_dir"},
        {"a path through a regular file", "plain/zImage", "0x8100 cksum_check_dir"},
        {"a link that leads to itself", "loop", "0x8100 cksum_check_dir"},
    };
    ApplianceSpec layout = ApplianceSpec::Standard();
    std::vector<std::string> argv = {BOOT_PROBE_BIN, "cksum-check"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string dir = "/tmp/case" + std::to_string(i);
        // Every directory gets both the plain file and the looping link, so the listed name alone
        // decides which failure occurs.
        layout.files.push_back({.path = dir + "/plain", .content = kKernel});
        layout.files.push_back({.path = dir + "/loop", .symlinkTarget = "loop"});
        layout.files.push_back(
            {.path = dir + "/checksum.kelo", .content = Entry(cases[i].entryName, kKernel, 5)});
        argv.push_back(dir);
    }
    Appliance appliance(layout);
    auto r = appliance.Run(argv);
    auto messages = r.Messages(LOG_ERR);
    // Exactly one error per directory is required before indexing, since message i is matched with
    // case i by the order of the directories in argv.
    ASSERT_EQ(messages.size(), std::size(cases)) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The whole message must match, but the source line numbers may be any digits, so moving
        // code in the verifier does not break the test.
        EXPECT_TRUE(std::regex_match(
            messages[i], std::regex(R"(cksum_check_dir\.cpp:\d+ Failed to get realpath\[)" +
                                    std::string(cases[i].errorState) + R"(:\d+\])")))
            << cases[i].name << ": " << messages[i];
    }
    EXPECT_EQ(r.out, "0x3800\n0x3800\n0x3800\n");
}

}  // namespace
