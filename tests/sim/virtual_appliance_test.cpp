// The virtual appliance runs what the namespace one runs, with the same results, on Debian's
// kernel: the factory partition is vfat for real.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>

#include <string>

#include "appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

ApplianceSpec VirtualLayout() {
    return ApplianceSpec::Standard(ApplianceSpec::Machine::Virtual);
}

TEST(VirtualAppliance, RunsTheCommandOnItsOwnKernelWithTheSameResults) {
    ApplianceSpec layout = VirtualLayout();
    layout.files.push_back({.path = "/etc.defaults/VERSION", .content = "buildnumber=\"100\"\n"});
    layout.kernel["kelo_hw_version"] = "KS-100\n";
    // Index 1 is the partition the script mounts as /dev/keloboot2. The content has no line break,
    // so the script's next output follows it on the same line.
    layout.bootPartitions[1].files.push_back({.path = "zImage", .content = "kernel"});
    Appliance appliance(layout);
    // The steps are chained with &&, so the first that fails skips the rest, but exit 3 stands
    // after a semicolon and runs regardless. The status alone therefore doesn't show that the
    // steps worked; the output checks below do.
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "cat /etc.defaults/VERSION /proc/sys/kernel/kelo_hw_version && uname -r && hostname && "
         "grep -w vfat /proc/filesystems >/dev/null && mkdir -p /tmp/m && "
         "mount -t vfat /dev/keloboot1 /tmp/m && echo f > /tmp/m/FACTORY && umount /tmp/m && "
         "mount -t ext2 /dev/keloboot2 /tmp/m && cat /tmp/m/zImage && echo r > /tmp/m/rd.gz && "
         "umount /tmp/m && echo v > /volume1/probe && echo t > /tmp/probe && "
         "logger -p user.err 'first line' && echo 1 > /proc/sys/kernel/kelo_install_flag && "
         "echo out && echo err >&2; exit 3"});
    EXPECT_EQ(r.ExitCode(), 3) << r.err;
    // 25 characters are the two lines with their breaks: 18 for the build number and 7 for KS-100.
    EXPECT_EQ(r.out.substr(0, 25), "buildnumber=\"100\"\nKS-100\n");
    // The end of uname -r, the host name, then zImage's "kernel" run together with the echoed
    // "out".
    EXPECT_NE(r.out.find("-amd64\nkelosim\nkernelout\n"), std::string::npos) << r.out;
    // The chain's last step writes this, so an exact match shows that every step before it
    // succeeded and none left anything on stderr.
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot1/FACTORY"), "f\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/rd.gz"), "r\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/probe"), "v\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/probe"), "t\n");
    // Asserted, since the next lines index the first entry.
    ASSERT_EQ(r.syslog.size(), 1u);
    EXPECT_EQ(r.syslog[0].severity, LOG_ERR);
    EXPECT_EQ(r.syslog[0].message, "first line");
    EXPECT_EQ(appliance.InstallFlagCount(), 1);
    EXPECT_NE(r.mountsAfter.find("/dev/md2 /volume1 ext4 "), std::string::npos) << r.mountsAfter;

    // What one run wrote the next one finds, on every partition and in the root.
    RunResult second = appliance.Run({"/bin/sh", "-c", "cat /volume1/probe /tmp/probe"});
    EXPECT_EQ(second.out, "v\nt\n") << second.err;
}

}  // namespace
