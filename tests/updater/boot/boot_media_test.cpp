// The boot-media lock and the boot and factory partition mounts, in a simulated appliance
// whose kernel files count the install-flag writes.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

constexpr key_t kBootSemKey = 0x09335808;

RunResult Probe(Appliance &appliance, std::vector<std::string> args) {
    args.insert(args.begin(), BOOT_PROBE_BIN);
    return appliance.Run(args);
}

// Values of the boot-media semaphore after the run; empty when the set does not exist.
std::vector<int> BootSem(const RunResult &r) {
    for (const auto &set : r.semaphoresAfter) {
        if (set.key == kBootSemKey) {
            return set.values;
        }
    }
    return {};
}

bool Mounted(const RunResult &r, const std::string &point) {
    return r.mountsAfter.find(" " + point + " ") != std::string::npos;
}

ApplianceSpec WithBootFiles() {
    ApplianceSpec layout = ApplianceSpec::Standard();
    layout.bootPartitions[1].files.push_back({.path = "zImage", .content = "kernel"});
    layout.bootPartitions[1].files.push_back({.path = "i211Tools.tgz", .content = "old"});
    return layout;
}

TEST(BootMedia, MountAndUnmountPairTheLockAndTheInstallFlag) {
    Appliance appliance(WithBootFiles());
    RunResult r =
        Probe(appliance, {"seq", "mount", "list", "unmount", "unmount", "fmount", "funmount"});
    EXPECT_EQ(r.out, "0\nlisted\n0\n0\n0\n0\n") << r.err;
    // The set did not exist: the first mount created it with one free slot.
    EXPECT_EQ(BootSem(r), std::vector<int>{1});
    // The second unmount held nothing, so it wrote no "0".
    EXPECT_EQ(r.installFlagWrites, "1010");
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
    EXPECT_FALSE(Mounted(r, "/tmp/bootmnt"));
}

TEST(BootMedia, AFailedMountLeavesTheLockFree) {
    struct Case {
        const char *name;
        std::vector<kelosim::PartitionSpec> partitions;
        const char *logged;
    };
    const Case cases[] = {
        {"factory device missing",
         {{"keloboot2", "ext2", 16, {}}},
         "failed to mount boot device /dev/keloboot1 /tmp/bootmnt (errno:"},
        // Neither ext2 nor vfat: both are tried and the second error is the one logged.
        {"factory partition without a file system",
         {{"keloboot1", "", 16, {}}, {"keloboot2", "ext2", 16, {}}},
         "failed to mount boot device /dev/keloboot1 /tmp/bootmnt (errno:"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = ApplianceSpec::Standard();
        layout.bootPartitions = c.partitions;
        Appliance appliance(layout);
        RunResult r = Probe(appliance, {"seq", "fmount", "funmount", "mount", "unmount"});
        EXPECT_EQ(r.out, "-1\n0\n0\n0\n") << c.name;
        EXPECT_EQ(BootSem(r), std::vector<int>{1}) << c.name;
        EXPECT_EQ(r.installFlagWrites, "1010") << c.name;
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << c.name;
        EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << c.name;
    }
}

TEST(BootMedia, InstallFlagFailuresNameTheSourceFileAndLine) {
    const std::string flag = "/proc/sys/kernel/kelo_install_flag";
    struct Case {
        const char *name;
        std::vector<std::string> ops;
        const char *out;
        std::string failure;  // after "boot_sem.cpp(LINE): "
    };
    const Case cases[] = {
        {"missing when taking the lock",
         {"flag:/nonexistent", "mount", "unmount"},
         "0\n0\n0\n",
         "failed to open " + flag},
        {"unwritable when taking the lock",
         {"flag:/dev/full", "mount", "unmount"},
         "0\n0\n0\n",
         "failed to inc refcnt on " + flag},
        {"missing when giving the lock back",
         {"mount", "flag:/nonexistent", "unmount"},
         "0\n0\n0\n",
         "failed to open " + flag},
        {"unwritable when giving the lock back",
         {"mount", "flag:/dev/full", "unmount"},
         "0\n0\n0\n",
         "failed to dec refcnt on " + flag},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithBootFiles());
        std::vector<std::string> args = {"seq"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        RunResult r = Probe(appliance, args);
        EXPECT_EQ(r.out, c.out) << c.name << r.err;
        auto messages = r.Messages(LOG_ERR);
        ASSERT_EQ(messages.size(), 1u) << c.name << ": " << (messages.empty() ? "" : messages[0]);
        EXPECT_TRUE(
            std::regex_match(messages[0], std::regex(R"(boot_sem\.cpp\(\d+\): )" + c.failure)))
            << c.name << ": " << messages[0];
        // Whatever became of the flag, the semaphore is free again.
        EXPECT_EQ(BootSem(r), std::vector<int>{1}) << c.name;
        EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << c.name;
    }
}

// A lock taken while the install flag cannot be raised is given back at once: the next
// mount must not wait for a release that the failed holder will never make.
TEST(BootMedia, AnInstallFlagThatCannotBeRaisedGivesTheLockBack) {
    const char *const flags[] = {"/nonexistent", "/dev/full"};
    for (const char *flag : flags) {
        Appliance appliance(WithBootFiles());
        RunResult r = appliance.Run({BOOT_PROBE_BIN, "seq", std::string("flag:") + flag, "mount",
                                     "sem", "unmount", "mount", "list", "sem", "unmount", "sem"},
                                    {.timeout = std::chrono::seconds(10)});
        EXPECT_FALSE(r.timedOut) << flag << ": the second mount waited for the lock";
        EXPECT_EQ(r.out, "0\n0\nsem=1\n0\n0\nlisted\nsem=1\n0\nsem=1\n") << flag << r.err;
        EXPECT_EQ(r.installFlagWrites, "") << flag;
        EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << flag;
    }
}

TEST(BootMedia, WaitsForAnotherHolderAndSurvivesAHolderThatDies) {
    Appliance appliance(WithBootFiles());
    // A holder keeps the partition for two seconds; a second writer started once the holder
    // has it gets the lock only after the holder released it.
    std::string probe = BOOT_PROBE_BIN;
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         probe +
             " seq hold:2 > /tmp/holder & "
             "while ! grep -q '^acquired' /tmp/holder 2>/dev/null; do sleep 0.05; done; " +
             probe + " seq hold:0 > /tmp/waiter; wait; cat /tmp/holder /tmp/waiter"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::istringstream out(r.out);
    std::string holderTook, holderGave, waiterTook, waiterGave;
    long long holderAcquired = 0, holderReleased = 0, waiterAcquired = 0, waiterReleased = 0;
    int holderMount = -1, holderUnmount = -1, waiterMount = -1, waiterUnmount = -1;
    out >> holderTook >> holderAcquired >> holderMount >> holderGave >> holderReleased >>
        holderUnmount >> waiterTook >> waiterAcquired >> waiterMount >> waiterGave >>
        waiterReleased >> waiterUnmount;
    ASSERT_FALSE(out.fail()) << r.out;
    EXPECT_EQ(holderTook + holderGave + waiterTook + waiterGave, "acquiredreleasedacquiredreleased")
        << r.out;
    EXPECT_EQ(std::vector<int>({holderMount, holderUnmount, waiterMount, waiterUnmount}),
              std::vector<int>({0, 0, 0, 0}))
        << r.out;
    EXPECT_GE(waiterAcquired, holderReleased) << r.out;
    EXPECT_EQ(BootSem(r), std::vector<int>{1});
    EXPECT_EQ(appliance.InstallFlagCount(), 0);

    // A process killed while it holds the lock frees the semaphore (the kernel undoes its
    // adjustment) but not its raise of the install flag: the next holder takes that back, so
    // the count is 0 again once nobody alive holds the boot media.
    RunResult after =
        appliance.Run({"/bin/sh", "-c", probe + " seq die; " + probe + " seq mount unmount"});
    EXPECT_EQ(after.out, "1\n0\n0\n") << after.err;
    EXPECT_EQ(BootSem(after), std::vector<int>{1});
    EXPECT_EQ(after.installFlagWrites, "1010");
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
    EXPECT_TRUE(after.Logged("died holding it: lower /proc/sys/kernel/kelo_install_flag", LOG_ERR));
    // Only root's own record counts: one planted by another user lowers nothing.
    RunResult planted = appliance.Run(
        {"/bin/sh", "-c",
         "echo 1 > /run/kelo_boot_media.holder && chown 65534 /run/kelo_boot_media.holder && " +
             probe + " seq mount unmount"});
    EXPECT_EQ(planted.installFlagWrites, "10");
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
}

TEST(BootMedia, RemoveFileFromTheBootPartition) {
    Appliance appliance(WithBootFiles());
    RunResult r = Probe(appliance, {"remove", "i211Tools.tgz"});
    EXPECT_EQ(r.out, "0\n");
    EXPECT_FALSE(appliance.Exists("/dev/keloboot2/i211Tools.tgz"));
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), "kernel");
    EXPECT_EQ(Probe(appliance, {"remove", "not-there.txz"}).out, "0\n");
    EXPECT_EQ(BootSem(r), std::vector<int>{1});
    EXPECT_EQ(appliance.InstallFlagCount(), 0);

    ApplianceSpec broken = ApplianceSpec::Standard();
    broken.bootPartitions = {{"keloboot1", "ext2", 16, {}}};
    Appliance noBoot(broken);
    RunResult failed = Probe(noBoot, {"remove", "i211Tools.tgz"});
    EXPECT_EQ(failed.out, "-1\n");
    EXPECT_TRUE(failed.Logged("Failed to mount boot partition"));
    EXPECT_EQ(noBoot.InstallFlagCount(), 0);
}

TEST(BootMedia, AFailedRemovalLogsTheExitStatusAndReturnsTheWaitStatus) {
    ApplianceSpec layout = WithBootFiles();
    // rm -f refuses a directory with exit status 1.
    layout.bootPartitions[1].files.push_back({.path = "old-tools.txz", .directory = true});
    Appliance appliance(layout);
    RunResult r = Probe(appliance, {"remove", "old-tools.txz"});
    EXPECT_EQ(r.out, std::to_string(1 << 8) + "\n") << r.err;
    auto messages = r.Messages(LOG_ERR);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(
        updater_test::HasSourcePrefix(messages[0], "boot_remove_file.cpp",
                                      "Failed to remove file:/tmp/bootmnt/old-tools.txz, Err[1]"))
        << messages[0];
    EXPECT_TRUE(appliance.Exists("/dev/keloboot2/old-tools.txz"));
    EXPECT_EQ(BootSem(r), std::vector<int>{1});
    EXPECT_FALSE(Mounted(r, "/tmp/bootmnt"));
}

TEST(BootMedia, AnOwnerReleasesWhatItMountedOnceOnEveryWayOut) {
    struct Case {
        const char *name;
        std::vector<std::string> ops;
        const char *out;
        const char *installFlagWrites;
    };
    const Case cases[] = {
        {"scope ends",
         {"own", "list", "disown", "mount", "unmount"},
         "1\nlisted\ndisowned\n0\n0\n",
         "1010"},
        {"explicit unmount, then the scope ends",
         {"own", "own-unmount", "disown"},
         "1\nunmounted\ndisowned\n",
         "10"},
        {"remount", {"own", "own-remount", "disown"}, "1\n1\ndisowned\n", "1010"},
        {"unmounting twice releases once",
         {"own", "own-unmount", "own-unmount", "disown"},
         "1\nunmounted\nunmounted\ndisowned\n",
         "10"},
        // A second acquisition by the holder would block for ever.
        {"mounting twice keeps the one mount",
         {"own", "own-mount", "disown"},
         "1\n1\ndisowned\n",
         "10"},
        {"factory partition, held when the program ends",
         {"own-factory", "list"},
         "1\nlisted\n",
         "10"},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithBootFiles());
        std::vector<std::string> args = {"seq"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        RunResult r = Probe(appliance, args);
        EXPECT_EQ(r.out, c.out) << c.name << r.err;
        EXPECT_EQ(r.installFlagWrites, c.installFlagWrites) << c.name;
        EXPECT_EQ(BootSem(r), std::vector<int>{1}) << c.name;
        EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << c.name;
    }
}

// Mounts at the mount point are made under the lock: one found there by the lock's holder
// was left by a holder that died (killed with the partition mounted). It is taken off, not
// stacked on, so the partition is mounted once and every later run can mount it again.
TEST(BootMedia, AMountLeftByADeadHolderIsTakenOver) {
    Appliance appliance(WithBootFiles());
    std::string probe = BOOT_PROBE_BIN;
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "mkdir -p /tmp/bootmnt && mount /dev/keloboot2 /tmp/bootmnt && "
         "mount /dev/keloboot1 /tmp/bootmnt && " +
             probe +
             " seq own names:/tmp/bootmnt disown && grep -c ' /tmp/bootmnt ' /proc/mounts;" +
             probe + " remove i211Tools.tgz && ls /tmp/bootmnt"});
    EXPECT_EQ(r.out, "1\ni211Tools.tgz lost+found zImage\ndisowned\n0\n0\n") << r.err;
    EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << r.mountsAfter;
    EXPECT_TRUE(r.Logged("take over the mount left at /tmp/bootmnt.", LOG_ERR));
    EXPECT_FALSE(appliance.Exists("/dev/keloboot2/i211Tools.tgz"));
    EXPECT_EQ(BootSem(r), std::vector<int>{1});
    EXPECT_EQ(appliance.InstallFlagCount(), 0);
}

// The mount point lies in "/tmp": the partition is mounted only on root's own directory there,
// never through a link planted at its name, and nothing planted there keeps it from mounting:
// it is moved aside whole. A mount found there is a dead holder's, taken over, and what lay
// under it is judged the same.
TEST(BootMedia, TheMountPointIsRootsOwnDirectory) {
    struct Case {
        const char *name;
        const char *plant;
        const char *out;  // the mount, what the mount point and the link's target hold
                          // while mounted, the mount point's type afterwards
        const char *logged;
        const char *aside;  // the type of what was moved aside, "" for nothing
    };
    const char *movedAside =
        "/tmp/bootmnt is not a directory of root's: moved aside to /tmp/bootmnt.planted.";
    const char *takenOver = "take over the mount left at /tmp/bootmnt.";
    const char *mounted = "1\ni211Tools.tgz lost+found zImage\n\ndirectory\n";
    const Case cases[] = {
        {"a link to another directory is moved aside",
         "mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/bootmnt", mounted, movedAside,
         "symbolic link"},
        {"a FIFO is moved aside", "mkdir /tmp/elsewhere && mkfifo /tmp/bootmnt", mounted,
         movedAside, "fifo"},
        {"another user's directory is moved aside",
         "mkdir /tmp/elsewhere /tmp/bootmnt && chown 65534 /tmp/bootmnt", mounted, movedAside,
         "directory"},
        {"a dead holder's mount whose root is another user's is taken over, not moved",
         "mkdir /tmp/elsewhere /tmp/bootmnt && mount -t tmpfs -o uid=65534 tmpfs /tmp/bootmnt",
         mounted, takenOver, ""},
        {"another user's directory under a dead holder's mount is moved aside once bare",
         "mkdir /tmp/elsewhere /tmp/bootmnt && chown 65534 /tmp/bootmnt && "
         "mount /dev/keloboot1 /tmp/bootmnt",
         mounted, movedAside, "directory"},
    };
    for (const auto &c : cases) {
        Appliance appliance(WithBootFiles());
        RunResult r = appliance.Run(
            {"/bin/sh", "-c",
             std::string(c.plant) + " && " + BOOT_PROBE_BIN +
                 " seq own names:/tmp/bootmnt names:/tmp/elsewhere"
                 " && stat -c %F /tmp/bootmnt && stat -c %F /tmp/bootmnt.planted.* 2>/dev/null"});
        EXPECT_EQ(r.out, c.out + (*c.aside != '\0' ? std::string(c.aside) + "\n" : ""))
            << c.name << r.err;
        EXPECT_TRUE(r.Logged(c.logged, LOG_ERR)) << c.name;
        EXPECT_FALSE(Mounted(r, "/tmp/bootmnt")) << c.name << r.mountsAfter;
        EXPECT_EQ(BootSem(r), std::vector<int>{1}) << c.name;
    }
}

TEST(BootMedia, PlatformIdentity) {
    struct Case {
        const char *name;
        const char *hwVersion;  // kernel file content; nullptr: absent
        const char *supportRaid;
        std::vector<std::string> args;
        const char *out;
    };
    const Case cases[] = {
        {"model cut at -j", "KS-1200-j2\n", "no", {"hw-version", "64"}, "0 [KS-1200]\n"},
        {"model kept as read", "KS-1200\n", "no", {"hw-version", "64"}, "0 [KS-1200\n]\n"},
        {"model cut to the buffer", "KS-1200\n", "no", {"hw-version", "4"}, "0 [KS-]\n"},
        {"no kernel file", nullptr, "no", {"hw-version", "64"}, "-1 ["},
        {"system on the disk", nullptr, "no", {"sys-device", "32"}, "0 [/dev/sda1]\n"},
        {"system on RAID", nullptr, "yes", {"sys-device", "32"}, "0 [/dev/md0]\n"},
        {"device cut to the buffer", nullptr, "yes", {"sys-device", "5"}, "0 [/dev]\n"},
        {"zero length leaves the buffer", nullptr, "yes", {"sys-device", "0"}, "-1 [###"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = ApplianceSpec::Standard();
        if (c.hwVersion != nullptr) {
            layout.kernel["kelo_hw_version"] = c.hwVersion;
        }
        layout.files.push_back({.path = "/etc.defaults/keloinfo.conf",
                                .content = std::string("supportraid=\"") + c.supportRaid + "\"\n"});
        Appliance appliance(layout);
        RunResult r = Probe(appliance, c.args);
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.name << ": " << r.out;
    }
}

}  // namespace
