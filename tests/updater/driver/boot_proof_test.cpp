// The boot proof: the disk the updater wrote, started by UEFI firmware in the virtual
// appliance, boots, and we know which release. After a full update the new one, after a
// rollback the old one, and after a kill in the middle of the boot partition's renames one of
// the two (or a mixed set beside the whole backup, which the next run puts right).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The kill points at which the boot media are written: from the first write under the mount
// point to the last point there (the boot partition's images, then the factory partition's
// loader).
std::vector<Point> MediaPoints(const std::vector<Point> &points) {
    std::size_t first = points.size(), last = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].detail.rfind("/tmp/bootmnt/", 0) == 0) {
            first = std::min(first, i);
            last = i;
        }
    }
    return first > last ? std::vector<Point>{}
                        : std::vector<Point>(points.begin() + static_cast<long>(first),
                                             points.begin() + static_cast<long>(last) + 1);
}

// From the new kernel's rename on the boot partition to its list's, the partition holds files
// of both releases: "rename:7 to rename:11, 0.41 ms" in the run's own clock.
std::string MixedWindow(const Appliance &appliance) {
    std::map<std::string, long long> at;  // "rename:7" -> nanoseconds
    for (const auto &line : Calls(appliance, {"time "})) {
        std::istringstream words(line.substr(5));
        std::string kind;
        long n = 0;
        long long ns = 0;
        if (words >> kind >> n >> ns) {
            at[kind + ":" + std::to_string(n)] = ns;
        }
    }
    std::string first, last;
    for (const Point &p : Points(appliance)) {
        if (p.kind == "rename" && p.detail == "/tmp/bootmnt/zImage") {
            first = p.Name();
        }
        if (p.kind == "rename" && p.detail == "/tmp/bootmnt/checksum.kelo") {
            last = p.Name();
        }
    }
    if (first.empty() || last.empty() || at.count(first) == 0 || at.count(last) == 0) {
        return "";
    }
    std::ostringstream text;
    text.precision(3);
    text << first << " to " << last << ", " << std::fixed << (at[last] - at[first]) / 1e6 << " ms";
    return text.str();
}

// Killed at a point of the boot media's writes: what boots is one of the two releases, by the
// old loader or the new, its set whole, or mixed beside the whole backup (the boot partition
// between its first rename and its list's); the next run puts the new set in place, and it
// boots. The test command takes the
// kill right after the new kernel took its name; the sweep every point of the media's writes.
TEST(BootProof, AKillWhileTheMediaAreWrittenBootsAndTheNextRunFinishes) {
    const ApplianceSpec layout = BootableAppliance();
    std::vector<Point> points;
    std::string window;  // how long the mixed set lasts in the reference run
    {
        Appliance reference(layout);
        RunResult r = Update(reference, {}, {.pointTimes = true});
        ASSERT_EQ(r.ExitCode(), 0) << r.err;
        window = MixedWindow(reference);
        EXPECT_NE(window, "") << "the kernel's and the list's renames on the boot partition";
        // The sweep's points may be shared among processes: UPDATER_SWEEP_SHARD=I/N takes
        // every Nth from the Ith.
        std::size_t shard = 0, shards = 1;
        if (const char *text = getenv("UPDATER_SWEEP_SHARD")) {
            sscanf(text, "%zu/%zu", &shard, &shards);
        }
        const std::vector<Point> media = MediaPoints(Points(reference));
        for (std::size_t i = 0; i < media.size(); ++i) {
            const Point &p = media[i];
            if (FullSweep() ? shards > 0 && i % shards == shard
                            : p.kind == "rename" && p.detail == "/tmp/bootmnt/zImage") {
                points.push_back(p);
            }
        }
    }
    ASSERT_FALSE(points.empty()) << "the kernel's rename on the boot partition";
    std::map<std::string, int> booted;
    std::ostringstream rows;
    for (const Point &point : points) {
        SCOPED_TRACE(point.Name() + " " + point.detail);
        Appliance appliance(layout);
        RunResult r = Update(appliance, {}, {.killAt = point.Name()});
        ASSERT_TRUE(KilledBySignal(r));
        const kelosim::BootOutcome interrupted = Boot(appliance);
        const std::string first = Booted(interrupted);
        // Either release, started by either loader (the factory partition is written after
        // the boot partition); a set that is not whole only beside the backup.
        EXPECT_TRUE(interrupted.release == kOldRelease || interrupted.release == kNewRelease)
            << first;
        EXPECT_TRUE(interrupted.loader == "3" || interrupted.loader == "4") << first;
        EXPECT_TRUE(interrupted.set == "whole" ||
                    (interrupted.set == "mixed" && appliance.Exists(kBackupDir)))
            << first;
        const std::string statuses = RunToTheEnd(appliance);
        EXPECT_EQ(statuses.substr(statuses.size() - 1), "0") << statuses;
        const std::string then = Booted(Boot(appliance));
        EXPECT_EQ(then, kNew);
        ++booted[first];
        rows << "| " << point.Name() << " " << point.detail << " | " << first << " ("
             << static_cast<int>(interrupted.seconds + 0.5) << " s) | " << statuses << " | " << then
             << " |\n";
    }
    std::ostringstream table;
    table << "## Boots after a kill while the boot media are written: " << points.size()
          << " kill points\n\n"
          << "The boot partition holds a mixed set from the new kernel's rename to its list's: "
          << window << " in the reference run (the virtual appliance's clock).\n\n";
    for (const auto &[what, count] : booted) {
        table << "- " << what << ": " << count << "\n";
    }
    table << "\n| killed at | booted | next runs | then booted |\n|---|---|---|---|\n"
          << rows.str();
    WriteTable(table.str());
}

}  // namespace
