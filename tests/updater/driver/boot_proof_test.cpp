// The boot proof: the disk the updater wrote, started by UEFI firmware in the virtual
// appliance, boots, and we know which release. After a full update the new one, after a
// rollback the old one, and after a kill in the middle of the boot partition's renames one of
// the two (or a mixed set beside the whole backup, which the next run puts right).
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

const std::string kOld = std::string("release ") + kOldRelease + " (loader 3, set whole)";
const std::string kNew = std::string("release ") + kNewRelease + " (loader 4, set whole)";

TEST(BootProof, AFullUpdateBootsTheNewRelease) {
    Appliance appliance(BootableAppliance());
    appliance.Run({"/bin/true"});  // the media laid out
    EXPECT_EQ(Booted(Boot(appliance)), kOld) << "as installed";
    RunResult r = Update(appliance, {});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    const kelosim::BootOutcome outcome = Boot(appliance);
    EXPECT_EQ(Booted(outcome), kNew);
    RecordProperty("boot_seconds", std::to_string(outcome.seconds));
}

// The release's kernel does not verify against its list: five failed verifications, then the
// old set back.
TEST(BootProof, ARollbackBootsTheOldRelease) {
    ApplianceSpec layout = BootableAppliance();
    std::string &kernel = FindFile(layout.volumes[0].files, "upd@te/zImage")->content;
    kernel[kernel.size() / 2] ^= 1;
    Appliance appliance(layout);
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), 21) << r.err;
    EXPECT_TRUE(r.Logged("failed to verify images, retry 4"));
    EXPECT_EQ(Booted(Boot(appliance)), kOld);
}

// Killed right after the new kernel took its name: the boot partition holds a mixed set (the
// new kernel, the old ramdisk and list) beside the whole backup. What boots is one of the two
// releases or that mixed set; the next run puts the new set in place, and it boots.
TEST(BootProof, AKillBetweenTheRenamesBootsAndTheNextRunFinishes) {
    const ApplianceSpec layout = BootableAppliance();
    std::string point;
    {
        Appliance reference(layout);
        RunResult r = Update(reference, {});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        for (const Point &p : Points(reference)) {
            if (p.kind == "rename" && p.detail == "/tmp/bootmnt/zImage") {
                point = p.Name();
            }
        }
    }
    ASSERT_NE(point, "") << "the kernel's rename on the boot partition";
    Appliance appliance(layout);
    RunResult r = Update(appliance, {}, {.killAt = point});
    ASSERT_TRUE(KilledBySignal(r)) << point;
    const kelosim::BootOutcome interrupted = Boot(appliance);
    const std::string booted = Booted(interrupted);
    EXPECT_TRUE(booted == kOld || booted == kNew ||
                booted == std::string("release ") + kOldRelease + " (loader 3, set mixed)")
        << booted;
    EXPECT_EQ(RunToTheEnd(appliance), "0");
    EXPECT_EQ(Booted(Boot(appliance)), kNew);
}

}  // namespace
