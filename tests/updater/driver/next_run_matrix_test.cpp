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

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interruption_fixture.h"

namespace {

namespace fs = std::filesystem;
using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::Entry;
using updater_test::KilledBySignal;
using updater_test::Point;
using updater_test::Points;
using updater_test::Recording;
using updater_test::RunToTheEnd;
using updater_test::Update;

constexpr char kRecord[] = "/volume1/kelob@ckup.record";
constexpr char kBackup[] = "/volume1/kelob@ckup";
constexpr char kFactoryBackup[] = "keloboot1/";
constexpr char kVenderContent[] = "vendor data of the first release";

// Every file of a tree, by its path below it.
using Files = std::map<std::string, std::string>;

// The obsolete tool archives the update removes before it backs anything up belong to
// neither set.
bool Obsolete(const std::string &path) {
    return path == "i211Tools.tgz" || path == "i211-tools.txz" ||
           path == "realtek-r8168-pg-tools.txz";
}

Files Snapshot(const std::string &root) {
    Files files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        return files;
    }
    for (const auto &entry : fs::recursive_directory_iterator(root, ec)) {
        std::string path = fs::relative(entry.path(), root).string();
        if (path.rfind("lost+found", 0) == 0 || Obsolete(path) || !entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[path] = text.str();
    }
    return files;
}

struct Media {
    Files boot;
    Files factory;
    bool operator==(const Media &) const = default;
};

Media Read(const Appliance &appliance) {
    return {Snapshot(appliance.HostPath("/dev/keloboot2/.")),
            Snapshot(appliance.HostPath("/dev/keloboot1/."))};
}

// What the backup holds: the boot partition's files at its top, the factory partition's below
// its name.
Media Backup(const Appliance &appliance) {
    Media backup;
    for (const auto &[path, content] : Snapshot(appliance.HostPath(kBackup))) {
        if (path.rfind(kFactoryBackup, 0) == 0) {
            backup.factory[path.substr(sizeof kFactoryBackup - 1)] = content;
        } else if (path.find('/') == std::string::npos && path[0] != '.') {
            backup.boot[path] = content;
        }
    }
    return backup;
}

// The backup holds a medium's whole old set when every file the update changes there is in
// it as it was (a file the update adds has nothing to hold).
bool HoldsOldSet(const Files &backup, const Files &before, const Files &after) {
    for (const auto &[path, content] : before) {
        auto changed = after.find(path);
        if (changed != after.end() && changed->second == content) {
            continue;
        }
        auto held = backup.find(path);
        if (held == backup.end() || held->second != content) {
            return false;
        }
    }
    return true;
}

// Equal but for the files named: those a release leaves untouched may be as the earlier,
// installed update left them or as they were before it.
bool EqualBut(Files a, Files b, const std::vector<std::string> &untouched) {
    for (const std::string &path : untouched) {
        a.erase(path);
        b.erase(path);
    }
    return a == b;
}

// A release without the vendor file leaves the partition's as it finds it.
std::vector<std::string> LeftAlone(bool vender) {
    return vender ? std::vector<std::string>{} : std::vector<std::string>{"vendor"};
}

// What a medium holds after the next run: "old", "new" (of the first release, or of the next
// run's own), "mixed", with "+backup" when the backup holds the whole old set.
std::string Holds(const Files &now, const Files &before, const Files &after,
                  const Files &otherAfter, bool otherVender, const Files &backup) {
    std::string set = now == before                                                       ? "old"
                      : now == after || EqualBut(now, otherAfter, LeftAlone(otherVender)) ? "new"
                                                                                          : "mixed";
    return set + (set == "mixed" && HoldsOldSet(backup, before, after) ? "+backup" : "");
}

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
    const bool vender = variant.vender;
    ApplianceSpec layout = updater_test::UpdateAppliance();
    updater_test::SetFactoryPartition(layout, "3");
    updater_test::AddReleaseBootLoader(layout, "4");
    updater_test::SetHardware(layout, "OVX1000\n", "25556");
    layout.bootPartitions[1].files.push_back({.path = "vendor", .content = "vendor as installed"});
    if (vender) {
        updater_test::AddReleaseVender(layout, kVenderContent);
    }
    if (variant.rollsBack) {
        updater_test::FindFile(layout.volumes[0].files, "upd@te/zImage")->content = kBrokenKernel;
    }
    return layout;
}

struct Reference {
    Media before;
    Media after;
    std::vector<Point> points;
};

// The media before and after a run of the variant's release (for one that rolls back: after
// the good release's run), and the points of that run.
const Reference &ReferenceFor(Variant variant) {
    static std::map<Variant, Reference> references;
    auto found = references.find(variant);
    if (found != references.end()) {
        return found->second;
    }
    Reference reference;
    Appliance appliance(MatrixAppliance(variant));
    appliance.Run({"/bin/true"});  // the media copied out as they are
    reference.before = Read(appliance);
    RunResult r = Update(appliance, {});
    EXPECT_EQ(r.ExitCode(), variant.rollsBack ? 21 : 0) << r.err;
    reference.points = Points(appliance);
    reference.after =
        variant.rollsBack ? ReferenceFor({variant.vender, false}).after : Read(appliance);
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
    const Reference &reference = ReferenceFor(variant);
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
    const bool finished = asReleased && !appliance.Exists(kBackup) && !appliance.Exists(kRecord);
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
    const Reference &reference = ReferenceFor(variant);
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

// The release without the vendor file; the other release adds it.
TEST(NextRunMatrix, AKillOnTheBootPartitionThenEveryKindOfNextRun) {
    RunMatrix({.vender = false}, "Next runs after a kill on the boot partition",
              {"rename /tmp/bootmnt/zImage"});
}

// The release with the vendor file; the other release has none.
TEST(NextRunMatrix, AKillOnTheFactoryPartitionThenEveryKindOfNextRun) {
    RunMatrix({.vender = true}, "Next runs after a kill on the factory partition",
              {"rename /tmp/bootmnt/EFI/boot/KeloBootLoader.efi",
               // The loader and its list in, its version not yet.
               "rename /tmp/bootmnt/EFI/boot/checksum.kelo"},
              {"another release (vender toggled)", "the same without the boot media",
               "a release the gate refuses", "-f", "-p"});
}

// A run whose images never verify, killed while it rolls the boot partition back.
TEST(NextRunMatrix, AKillDuringARollbackThenEveryKindOfNextRun) {
    RunMatrix({.vender = false, .rollsBack = true}, "Next runs after a kill during a rollback",
              {"rename /tmp/bootmnt/zImage"},
              {"the same release", "the same without the boot media", "-b"});
}
