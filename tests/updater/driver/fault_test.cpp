// Faults of the disk, the kernel and the caller, each injected into a full update of the real
// binary in the simulated appliance: the run ends with the status the failure calls for and a
// last progress record that says so, the boot partition keeps the old or the new set (or the
// backup the whole old set), its file system is clean, and the next run without the fault
// finishes the update. The test command runs a spread of the failing writes;
// UPDATER_FAULT_SWEEP=full fails every write of a full update, and UPDATER_KILL_TABLE=PATH
// collects the tables of what each fault left.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

bool FullFaultSweep() {
    const char *sweep = getenv("UPDATER_FAULT_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

// Files left beside the old or new set on the boot partition, and on the volume beside the
// release and what a finished update stages: a failed run's leftovers.
std::string Leftovers(Appliance &appliance) {
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "mkdir -p /tmp/look && mount -o ro /dev/keloboot2 /tmp/look && "
         "(cd /tmp/look && ls -A | grep -v -x -e lost+found -e zImage -e rd.gz "
         "-e grub_cksum.kelo -e checksum.kelo | sed 's|^|boot:|'); umount /tmp/look; "
         "(cd /volume1 && ls -A | grep -v -x -e lost+found -e upd@te -e kelob@ckup "
         "-e KeloUpgrade.tar -e KeloUpgrade.tar.gz -e checksum.kelo | sed 's|^|volume:|'); true"});
    std::string text = r.out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "-" : text.substr(0, text.size() - 1);
}

struct Outcome {
    std::string fault;
    int status = -1;
    std::string record;
    std::string holds;
    std::string fsck;
    std::string left;
    std::string reruns;
};

void WriteOutcomes(const std::string &title, const std::vector<Outcome> &outcomes) {
    std::ostringstream table;
    table << "## " << title << "\n\n| fault | exit status | last record | partition after | fsck | "
          << "left on the partition and the volume | next runs |\n|---|---|---|---|---|---|---|\n";
    for (const auto &o : outcomes) {
        table << "| " << o.fault << " | " << o.status << " | " << o.record << " | " << o.holds
              << " | " << o.fsck << " | " << o.left << " | " << o.reruns << " |\n";
    }
    WriteTable(table.str());
}

// What the faulted run left, checked against the promise, then the runs that finish the update.
Outcome Observe(const std::string &fault, Appliance &appliance, const RunResult &r) {
    Outcome o;
    o.fault = fault;
    o.status = r.ExitCode();
    o.record = Record(appliance);
    o.holds = Holds(appliance);
    o.fsck = FsckBootPartition(appliance);
    o.left = Leftovers(appliance);
    EXPECT_TRUE(r.Exited()) << fault << r.err;
    // A run that ends says how in its last record: minus its status, or R:0.
    EXPECT_TRUE(std::regex_match(
        o.record,
        std::regex("[A-Z]:" + (o.status == 0 ? std::string("0") : "-" + std::to_string(o.status)))))
        << fault << ": " << o.record << " status " << o.status;
    EXPECT_TRUE(KeepsTheInvariant(o.holds)) << fault << ": " << o.holds;
    EXPECT_EQ(o.fsck, "clean") << fault;
    if (o.status == 0) {
        EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new") << fault;
    } else {
        // A failed run leaves the old set, or the whole backup beside what it could not undo.
        EXPECT_TRUE(o.holds.rfind("old", 0) == 0 || o.holds.find("+backup") != std::string::npos)
            << fault << ": " << o.holds;
    }
    if (o.status == 0 && !appliance.Exists("/volume1/kelob@ckup.record")) {
        o.reruns = "-";  // the update is done and verified: nothing left to finish
        return o;
    }
    o.reruns = RunToTheEnd(appliance);
    EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup.record")) << fault;
    EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new") << fault << " " << o.reruns;
    EXPECT_EQ(Record(appliance), "R:0") << fault;
    EXPECT_FALSE(appliance.Exists("/volume1/kelob@ckup")) << fault;
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/checksum.kelo"), ReferenceSets().staged) << fault;
    return o;
}

// Whether the write that failed was one of the update record's after the first: the step it
// records once the boot media are written.
bool FailedWriteIsTheRecordsStep(const Appliance &appliance) {
    std::vector<std::string> failed = Calls(appliance, {"write-failed "});
    const bool record = failed.size() == 1 &&
                        failed[0].find(" /volume1/.kelob@ckup.record.new ") != std::string::npos;
    return record && !Calls(appliance, {"rename /volume1/.kelob@ckup.record.new"}).empty();
}

// The writes of a full update, the program's and its children's, to a place ("boot": the
// boot partition, "volume", "system": the system partition that takes the recovery copy),
// counted by the recorder while none fails.
int WritesTo(const std::string &place) {
    Appliance appliance(UpdateAppliance());
    RunResult r = Update(appliance, {}, {.failWrite = place + ":1000000:5"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> counted = Calls(appliance, {"writes " + place + " "});
    return counted.size() == 1 ? std::atoi(counted[0].c_str() + 7 + place.size()) : 0;
}

}  // namespace

// EIO and ENOSPC at the Nth write to the boot partition, to the volume and to the system
// partition (the recovery copy, written by a copy the program runs).
TEST(Faults, AFailedWriteOnTheBootPartitionOrTheVolumeLosesNothing) {
    std::vector<Outcome> outcomes;
    for (const std::string place : {"boot", "volume", "system"}) {
        const int writes = WritesTo(place);
        ASSERT_GT(writes, 2) << place;
        std::vector<int> chosen;
        if (FullFaultSweep()) {
            for (int n = 1; n <= writes; ++n) {
                chosen.push_back(n);
            }
        } else {
            chosen = {1, writes};
        }
        for (const auto &[error, name] : {std::pair{EIO, "EIO"}, std::pair{ENOSPC, "ENOSPC"}}) {
            for (int n : chosen) {
                const std::string fault = std::string(name) + " at write " + std::to_string(n) +
                                          " of " + std::to_string(writes) + " to the " + place;
                Appliance appliance(UpdateAppliance());
                RunResult r = Update(
                    appliance, {},
                    {.failWrite = place + ":" + std::to_string(n) + ":" + std::to_string(error)});
                EXPECT_EQ(Calls(appliance, {"write-failed "}).size(), 1u) << fault;
                const bool recordStep = FailedWriteIsTheRecordsStep(appliance);
                Outcome o = Observe(fault, appliance, r);
                if (place == "boot" && error == ENOSPC) {
                    // No room for a second copy: the images go one at a time, or in place
                    // with the backup on the disk, and the run goes on.
                    EXPECT_TRUE(o.status != 0 || r.Logged("no room on /tmp/bootmnt")) << fault;
                } else if (place == "system") {
                    // The recovery copy fails a run only on dual-head models; elsewhere the
                    // failure is logged and the update goes on.
                    EXPECT_EQ(o.status, 0) << fault;
                    EXPECT_TRUE(r.Logged("fail to back up image to /tmpRoot/.kelo/patch") ||
                                r.Logged("failed to update recover patch checksum"))
                        << fault;
                } else if (o.status == 0 && recordStep) {
                    // The update record's step after the boot media is for the one who reads
                    // it: the record before stays whole, and the update goes on.
                    EXPECT_TRUE(r.Logged("fail to write the update record")) << fault;
                } else {
                    EXPECT_NE(o.status, 0) << fault << ": a failed write reported as success";
                }
                outcomes.push_back(o);
            }
        }
    }
    WriteOutcomes("Failed writes (" + std::to_string(outcomes.size()) + ")", outcomes);
}

// A mount of the boot partition that fails, at each mount of a full update: the first ones
// before any image is written, the remount of the read-back, the rollback's own.
TEST(Faults, AMountOfTheBootPartitionThatFails) {
    int mounts = 0;
    {
        Appliance appliance(UpdateAppliance());
        ASSERT_EQ(Update(appliance, {}).ExitCode(), 0);
        mounts = static_cast<int>(Calls(appliance, {"mount /dev/keloboot2 "}).size());
    }
    ASSERT_GE(mounts, 3);
    std::vector<Outcome> outcomes;
    for (int n = 1; n <= mounts; ++n) {
        const std::string fault =
            "mount " + std::to_string(n) + " of " + std::to_string(mounts) + " fails with EIO";
        Appliance appliance(UpdateAppliance());
        RunResult r = Update(appliance, {}, {.failMount = n});
        Outcome o = Observe(fault, appliance, r);
        EXPECT_NE(o.status, 0) << fault;
        outcomes.push_back(o);
    }
    WriteOutcomes("A boot partition mount that fails", outcomes);
}

// The disks, the other holders of the locks, the caller and the environment: each row's run
// must end as the row says, and the promise of the failed-write sweep holds for all.
TEST(Faults, TheDisksTheLocksTheCallerAndTheEnvironment) {
    struct Case {
        std::string name;
        std::function<void(ApplianceSpec &)> layout;  // changes to the appliance, or none
        Recording recording;
        int status;               // the run's exit status
        std::string after;        // a shell command run after the run, before the next
        std::string expectAfter;  // its output
        bool rerun = true;        // the next runs without the fault finish the update
    };
    const std::string evilTools =
        "mkdir -p /tmp/evil && for t in cksum xz cp grep mount umount sync sh mv rm sed; do "
        "printf '#!/bin/sh\\ntouch /tmp/evil-ran\\nexit 1\\n' > /tmp/evil/$t; "
        "chmod 755 /tmp/evil/$t; done";
    const std::vector<Case> cases = {
        {"the volume is read-only",
         [](ApplianceSpec &layout) { layout.volumes[0].readOnly = true; },
         {},
         15,
         "ls -A /volume1 | tr '\\n' ' '",
         "lost+found upd@te ",
         false},
        {"another holder keeps the boot-media lock for 1 s, then gives it back",
         nullptr,
         {.before = std::string(BOOT_PROBE_BIN) + " seq hold:1 > /tmp/holder & sleep 0.3"},
         0,
         "sed 's/ [0-9]* / /' /tmp/holder",
         "acquired 0\nreleased 0\n"},
        {"a reader holds the progress file's lock for 1 s",
         nullptr,
         {.before = "touch /tmp/update.progress && " + std::string(SIMHOLD_BIN) +
                    " flock /tmp/update.progress -- sleep 1 & sleep 0.3"},
         0,
         "",
         ""},
        {"the caller ignores SIGCHLD", nullptr, {.before = "trap '' CHLD"}, 0, "", ""},
        {"the caller blocks every signal", nullptr, {.via = "env --block-signal"}, 0, "", ""},
        {"the caller closed standard input, output and error",
         nullptr,
         {.before = "exec 0<&- 1>&- 2>&-"},
         0,
         "",
         ""},
        {"PATH names only tools that must not run",
         nullptr,
         {.before = evilTools, .via = "env PATH=/tmp/evil:/nonexistent"},
         0,
         "ls /tmp/evil-ran 2>/dev/null; true",
         ""},
        {"umask 077",
         nullptr,
         {.before = "umask 077"},
         0,
         "stat -c '%a %n' /tmp/update.progress",
         "644 /tmp/update.progress\n"},
        {"a Turkish locale (dotless i)",
         nullptr,
         {.before = "mkdir -p /tmp/locale && "
                    "localedef -i tr_TR -f UTF-8 /tmp/locale/tr_TR.UTF-8 >/dev/null 2>&1; "
                    "export LOCPATH=/tmp/locale LC_ALL=tr_TR.UTF-8 LANG=tr_TR.UTF-8"},
         0,
         "ls /tmp/locale",
         "tr_TR.UTF-8\n"},
    };
    std::vector<Outcome> outcomes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = UpdateAppliance();
        if (c.layout) {
            c.layout(layout);
        }
        Appliance appliance(layout);
        RunResult r = Update(appliance, {}, c.recording);
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        Outcome o;
        if (!c.after.empty() || !c.expectAfter.empty()) {
            RunResult after = appliance.Run({"/bin/sh", "-c", c.after});
            EXPECT_EQ(after.out, c.expectAfter) << after.err;
        }
        if (c.rerun) {
            o = Observe(c.name, appliance, r);
        } else {
            o.fault = c.name;
            o.status = r.ExitCode();
            o.record = Record(appliance);
            o.holds = Holds(appliance);
            o.fsck = FsckBootPartition(appliance);
            o.left = Leftovers(appliance);
            o.reruns = "(fault stays)";
            EXPECT_EQ(o.holds, "old");
            EXPECT_EQ(o.record, "P:-" + std::to_string(c.status));
        }
        outcomes.push_back(o);
    }
    WriteOutcomes("The disks, the locks, the caller and the environment", outcomes);
}
