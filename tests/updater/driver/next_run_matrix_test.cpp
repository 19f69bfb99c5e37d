// The next run after an interruption, as a matrix: a kill at a point of the install (on the
// boot partition, on the factory partition), then each kind of run that may come next (the
// same release, another release whose table differs, the same without the boot media, a
// release the gate refuses, one too large for the system, the single jobs, the prechecks).
// After each: every medium holds its old or its new set, or the backup holds its whole old
// set; then a few runs of the good release end with both media holding the new set, no
// backup and no record. The test command runs one point a variant against the next runs it
// names; UPDATER_MATRIX=full runs every point of the run's boot-media phase (and of a
// rollback) against every next run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interruption_fixture.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::Backup;
using updater_test::Entry;
using updater_test::EqualBut;
using updater_test::Holds;
using updater_test::kBackupDir;
using updater_test::KilledBySignal;
using updater_test::kRecordFile;
using updater_test::kVenderContent;
using updater_test::LeftAlone;
using updater_test::Media;
using updater_test::MediaReference;
using updater_test::Point;
using updater_test::Read;
using updater_test::Recording;
using updater_test::RunToTheEnd;
using updater_test::Update;

// The release: new images, a new boot loader for the factory partition (its version 4 over
// the installed 3), and, in one variant, the vendor file.
// The first run's release: with or without the vendor file; and, for a kill during a
// rollback, with a kernel its list does not describe, so the install never verifies.
struct Variant {
    bool vender = false;
    bool rollsBack = false;
    bool operator<(const Variant &o) const {
        return std::pair(vender, rollsBack) < std::pair(o.vender, o.rollsBack);
    }
};

constexpr char kBrokenKernel[] = "a kernel the release's list does not describe";

ApplianceSpec MatrixAppliance(Variant variant) {
    ApplianceSpec layout = updater_test::BothMediaAppliance(variant.vender);
    if (variant.rollsBack) {
        updater_test::FindFile(layout.volumes[0].files, "upd@te/zImage")->content = kBrokenKernel;
    }
    return layout;
}

// The media before and after a run of the variant's release (for one that rolls back: after
// the good release's run), and the points of that run.
const MediaReference &ReferenceFor(Variant variant) {
    static std::map<Variant, MediaReference> references;
    auto found = references.find(variant);
    if (found != references.end()) {
        return found->second;
    }
    MediaReference reference =
        updater_test::RecordReference(MatrixAppliance(variant), variant.rollsBack ? 21 : 0);
    if (variant.rollsBack) {
        reference.after = ReferenceFor({variant.vender, false}).after;
    }
    return references.emplace(variant, reference).first->second;
}

void SetVender(Appliance &appliance, bool present) {
    if (!present) {
        appliance.Run({"/bin/rm", "-f", "/volume1/upd@te/vender"});
        return;
    }
    appliance.WriteDeviceFile("/volume1", {.path = "upd@te/vender", .content = kVenderContent});
    std::string list = appliance.ReadFileOrEmpty("/volume1/upd@te/checksum.kelo");
    if (list.find(" vender ") == std::string::npos) {
        list += Entry("vendor", kVenderContent, 2) + Entry("vender", kVenderContent, 2);
        appliance.WriteDeviceFile("/volume1", {.path = "upd@te/checksum.kelo", .content = list});
    }
}

void ReplaceInRelease(Appliance &appliance, const std::string &name, const std::string &from,
                      const std::string &to) {
    std::string text = appliance.ReadFileOrEmpty("/volume1/upd@te/" + name);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << name << " " << from;
    text.replace(at, from.size(), to);
    appliance.WriteDeviceFile("/volume1", {.path = "upd@te/" + name, .content = text});
}

// A kind of run that may come next: the change to the release it runs with, its options,
// and the change back for the runs of the good release that follow.
struct NextRun {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Appliance &, bool vender)> before;
    std::function<void(Appliance &, bool vender)> after;
    bool writes = true;  // false: it only reads, and leaves the interrupted update as it is
    // The runs that finish are of the next run's own release, a good one too (the other
    // release); else of the first release.
    bool ownRelease = false;
};

const std::vector<NextRun> &NextRuns() {
    auto none = [](Appliance &, bool) {};
    static const std::vector<NextRun> runs = {
        {"the same release", {}, none, none},
        {"another release (vender toggled)",
         {},
         [](Appliance &a, bool vender) { SetVender(a, !vender); },
         [](Appliance &, bool) {},
         true,
         true},
        {"the same without the boot media",
         {},
         [](Appliance &a, bool) {
             a.WriteDeviceFile("/volume1", {.path = "upd@te/noflashupdate", .content = ""});
         },
         [](Appliance &a, bool) {
             a.Run({"/bin/rm", "-f", "/volume1/upd@te/noflashupdate"});
         }},
        {"a release the gate refuses",
         {},
         [](Appliance &a, bool) {
             ReplaceInRelease(a, "VERSION", "buildnumber=\"42218\"", "buildnumber=\"25000\"");
         },
         [](Appliance &a, bool) {
             ReplaceInRelease(a, "VERSION", "buildnumber=\"25000\"", "buildnumber=\"42218\"");
         }},
        {"a release too large for the system partition",
         {},
         [](Appliance &a, bool) {
             ReplaceInRelease(a, "VERSION", "extractsize=\"4096\"", "extractsize=\"99999999\"");
         },
         [](Appliance &a, bool) {
             ReplaceInRelease(a, "VERSION", "extractsize=\"99999999\"", "extractsize=\"4096\"");
         }},
        {"-f", {"-f", updater_test::kReleaseDir}, none, none},
        {"-b", {"-b", updater_test::kReleaseDir}, none, none},
        {"-p", {"-p"}, none, none, false},
    };
    return runs;
}

struct Cell {
    std::string point;
    std::string next;
    int status = 0;
    std::string boot;
    std::string factory;
    std::string finish;
};

// One cell: the kill, the next run, the invariant, the runs that finish.
Cell RunCell(Variant variant, const Point &point, const NextRun &next) {
    const bool vender = variant.vender;
    const MediaReference &reference = ReferenceFor(variant);
    Cell cell{point.Name() + " " + point.detail, next.name};
    Appliance appliance(MatrixAppliance(variant));
    EXPECT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = point.Name()})))
        << cell.point;
    next.before(appliance, vender);
    RunResult r = Update(appliance, next.args);
    cell.status = r.ExitCode();
    const Media now = Read(appliance);
    const Media backup = Backup(appliance);
    // A release that comes next and succeeds leaves its own new set.
    const Media &other = next.ownRelease ? ReferenceFor({!vender, false}).after : reference.after;
    cell.boot = Holds(now.boot, reference.before.boot, reference.after.boot, other.boot, !vender,
                      backup.boot);
    cell.factory = Holds(now.factory, reference.before.factory, reference.after.factory,
                         other.factory, !vender, backup.factory);
    // A run that writes leaves no mixed medium behind, with or without a backup; one that only
    // reads leaves what the kill left, which the backup still covers.
    for (const std::string &held : {cell.boot, cell.factory}) {
        if (next.writes) {
            EXPECT_NE(held.rfind("mixed", 0), 0u) << cell.point << " / " << cell.next;
        } else {
            EXPECT_NE(held, "mixed") << cell.point << " / " << cell.next;
        }
    }
    next.after(appliance, vender);
    if (variant.rollsBack) {
        appliance.WriteDeviceFile("/volume1",
                                  {.path = "upd@te/zImage", .content = updater_test::kNewZImage});
    }
    cell.finish = RunToTheEnd(appliance);
    const Media end = Read(appliance);
    const bool asReleased = next.ownRelease ? EqualBut(end.boot, other.boot, LeftAlone(!vender)) &&
                                                  end.factory == other.factory
                                            : end == reference.after;
    const bool finished =
        asReleased && !appliance.Exists(kBackupDir) && !appliance.Exists(kRecordFile);
    EXPECT_TRUE(finished) << cell.point << " / " << cell.next << ": runs " << cell.finish;
    cell.finish += finished ? " finished" : " NOT finished";
    return cell;
}

void WriteCells(const std::string &title, const std::vector<Cell> &cells) {
    std::ostringstream table;
    table << "## " << title << "\n\n| kill point | next run | its status | boot partition | "
          << "factory partition | runs of the good release |\n|---|---|---|---|---|---|\n";
    for (const Cell &c : cells) {
        table << "| " << c.point << " | " << c.next << " | " << c.status << " | " << c.boot << " | "
              << c.factory << " | " << c.finish << " |\n";
    }
    updater_test::WriteTable(table.str());
}

bool FullMatrix() {
    const char *matrix = getenv("UPDATER_MATRIX");
    return matrix != nullptr && std::string(matrix) == "full";
}

// The points of the short form, or in the full one every point of the boot-media phase (from
// the backup on to its end) or, for a run that rolls back, of its rollback (after the last
// install pass). A name the short form gives more than once is taken at its last place.
std::vector<Point> MatrixPoints(Variant variant, const std::vector<std::string> &shortForm) {
    const MediaReference &reference = ReferenceFor(variant);
    std::vector<Point> chosen;
    std::map<std::string, Point> lastOfName;
    std::size_t lastPass = 0;
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
        const Point &p = reference.points[i];
        if (p.kind == "progress" && p.detail.rfind("P:60", 0) == 0) {
            lastPass = i;
        }
    }
    bool inPhase = false;
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
        const Point &p = reference.points[i];
        if (p.kind == "progress" && p.detail.rfind("P:30", 0) == 0) {
            inPhase = true;
        }
        if (p.kind == "progress" &&
            (p.detail.rfind("P:100", 0) == 0 || p.detail.rfind("P:-", 0) == 0)) {
            inPhase = false;
        }
        const std::string name = p.kind + " " + p.detail;
        if (FullMatrix() && inPhase && (!variant.rollsBack || i > lastPass)) {
            chosen.push_back(p);
        } else if (!FullMatrix() &&
                   std::find(shortForm.begin(), shortForm.end(), name) != shortForm.end()) {
            lastOfName.insert_or_assign(name, p);
        }
    }
    for (const auto &[name, p] : lastOfName) {
        chosen.push_back(p);
    }
    std::string all;
    for (const Point &p : reference.points) {
        all += p.Name() + " " + p.detail + "\n";
    }
    EXPECT_FALSE(chosen.empty()) << all;
    return chosen;
}

// The short form runs its points against the next runs named (all when none are); the full
// one every point against every next run.
void RunMatrix(Variant variant, const std::string &title, const std::vector<std::string> &shortForm,
               const std::vector<std::string> &shortNextRuns = {}) {
    std::vector<Cell> cells;
    for (const Point &point : MatrixPoints(variant, shortForm)) {
        for (const NextRun &next : NextRuns()) {
            if (FullMatrix() || shortNextRuns.empty() ||
                std::find(shortNextRuns.begin(), shortNextRuns.end(), next.name) !=
                    shortNextRuns.end()) {
                cells.push_back(RunCell(variant, point, next));
            }
        }
    }
    WriteCells(title + " (" + std::to_string(cells.size()) + " cells)", cells);
}

}  // namespace

// The next runs of the short form after a kill during an install.
const std::vector<std::string> kShortNextRuns = {"another release (vender toggled)",
                                                 "the same without the boot media",
                                                 "a release the gate refuses", "-f", "-p"};

// The release without the vendor file; the other release adds it.
TEST(NextRunMatrix, AKillOnTheBootPartitionThenEveryKindOfNextRun) {
    RunMatrix({.vender = false}, "Next runs after a kill on the boot partition",
              {"rename /tmp/bootmnt/zImage",
               // Before any name changed: the old set, beside a temporary cut in half.
               "write /tmp/bootmnt/.zImage.new"},
              kShortNextRuns);
}

// The release with the vendor file; the other release has none.
TEST(NextRunMatrix, AKillOnTheFactoryPartitionThenEveryKindOfNextRun) {
    RunMatrix({.vender = true}, "Next runs after a kill on the factory partition",
              {"rename /tmp/bootmnt/EFI/boot/KeloBootLoader.efi",
               // The loader and its list in, its version not yet.
               "rename /tmp/bootmnt/EFI/boot/checksum.kelo"},
              kShortNextRuns);
}

// A run whose images never verify, killed while it rolls the boot partition back.
TEST(NextRunMatrix, AKillDuringARollbackThenEveryKindOfNextRun) {
    RunMatrix({.vender = false, .rollsBack = true}, "Next runs after a kill during a rollback",
              {"rename /tmp/bootmnt/zImage"},
              {"the same release", "the same without the boot media", "-b"});
}
