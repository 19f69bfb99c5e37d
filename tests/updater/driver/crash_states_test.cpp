// Power cuts at every moment of a full update. A kill leaves the page cache; a power cut
// leaves what had reached the disk, and after a cut the file systems may have kept any part of
// the unsynced writes and changes of names (see tools/crashstates). From the file-system
// trace of a recorded update (the program's calls and its children's, on the boot media and
// the volume), every such state after every call: each must keep every boot medium holding
// its old or its new set, or a backup directory that holds the medium's whole old set; and
// once the run reported success, the staged files must be whole. A few of the states (all of
// them with UPDATER_KILL_SWEEP=full) are laid on a killed appliance's disks, and the next
// runs must finish the update from there.
//
// The factory partition is vfat on an appliance: its changes are judged by the vfat rules (a
// rename there is not atomic, and only the renamed file's own sync puts its new entry on the
// disk), on a run the call recorder tells it is vfat, so that the program syncs as it does on
// vfat. The boot partition's are judged twice: as on ext2/ext4 (a directory's changes reach
// the disk in order) and as on vfat, on a run told so. Each for two releases: the fixture's
// four files of the boot partition, and one that writes both media. Besides the full update,
// a run whose staging fails and which rolls the media back, then lets the backup go.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance.h"
#include "crash_fixture.h"
#include "crash_states.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;
using crashstates::Op;

constexpr char kRecordTemporary[] = "/volume1/.kelob@ckup.record.new";

BootSet SetIn(const Tree &state, const std::string &dir) {
    BootSet set;
    for (const auto &name : kListed) {
        auto it = state.find(dir + "/" + name);
        set[name] = it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    return set;
}

// The four listed files, as the four-file release has always been held.
std::string ListedHolds(const Tree &state) {
    return updater_test::Holds(SetIn(state, kBoot), SetIn(state, kBackupDir));
}

// The update record and its temporary, as a state holds them.
Tree RecordIn(const Tree &state) {
    Tree record;
    for (const char *path : {kRecordFile, kRecordTemporary}) {
        if (auto it = state.find(path); it != state.end()) {
            record[path] = it->second;
        }
    }
    return record;
}

// A run as it is recorded: the full update; one whose staging fails (the extracted archive
// cannot be synced) after the boot media were written, so that it rolls back; or such a run
// of another release (without the vendor file) after a full update killed as its staging
// began, which rolls back by the record and the backup the killed run left; and whether the
// boot partition is told to be vfat. The factory partition always is.
enum class Traced { Update, Rollback, RollbackAfterAKill };
constexpr char kFailedStaging[] = "/volume1/KeloUpgrade.tar.part";

Recording HowRecorded(Traced run, bool vfat) {
    Recording recording;
    if (run != Traced::Update) {
        recording.failFsync = kFailedStaging;
    }
    recording.vfat = std::string(kFactory) + (vfat ? std::string(",") + kBoot : "");
    return recording;
}

// A recorded run: the disks before it, the trace, its data, its points, what it staged, and
// both media as it left them.
struct Recorded {
    Tree initial;
    std::vector<Op> ops;
    std::vector<Point> points;
    std::string finalRecord;                    // the last progress record
    std::map<std::string, std::string> staged;  // staged files on the volume, as it left them
    Media media;
};

const Recorded &RecordingOf(const Release &release, Traced run, bool vfat);

// What an interrupted run left for the next: both media, the backup with its directories,
// and the record, as the trace names them.
Tree LeftBy(const Appliance &appliance) {
    Tree tree;
    const Media media = Read(appliance);
    for (const auto &[path, content] : media.boot) {
        tree[std::string(kBoot) + "/" + path] = content;
    }
    for (const auto &[path, content] : media.factory) {
        tree[std::string(kFactory) + "/" + path] = content;
    }
    if (appliance.Exists(kBackupDir)) {
        tree[std::string(kBackupDir) + "/"] = "";
    }
    for (const auto &[path, content] : Snapshot(appliance.HostPath(kBackupDir))) {
        tree[std::string(kBackupDir) + "/" + path] = content;
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            tree[std::string(kBackupDir) + "/" + path.substr(0, slash + 1)] = "";
        }
    }
    if (auto record = appliance.ReadFile(kRecordFile)) {
        tree[kRecordFile] = *record;
    }
    return tree;
}

// Kills the release's full update as its staging begins, both media written, and takes the
// vendor file out of the release: the next run is another release's.
Tree KillInTheStaging(Appliance &appliance, const Release &release, bool vfat) {
    std::string staging;
    for (const Point &p : RecordingOf(release, Traced::Update, vfat).points) {
        if (staging.empty() && p.kind == "progress" && p.detail.rfind("C:0", 0) == 0) {
            staging = p.Name();
        }
    }
    EXPECT_FALSE(staging.empty());
    Recording killAt = HowRecorded(Traced::Update, vfat);
    killAt.killAt = staging;
    EXPECT_TRUE(KilledBySignal(Update(appliance, kArgs, killAt)));
    appliance.Run({"/bin/rm", "-f", "/volume1/upd@te/vender"});
    return LeftBy(appliance);
}

Recorded RecordRun(const Release &release, Traced run, bool vfat) {
    Recorded r;
    Appliance appliance(CrashAppliance(release));
    r.initial = run == Traced::RollbackAfterAKill ? KillInTheStaging(appliance, release, vfat)
                                                  : Initial(release);
    RunResult result = Update(appliance, kArgs, HowRecorded(run, vfat));
    EXPECT_EQ(result.ExitCode(), run == Traced::Update ? 0 : 26) << result.err;
    r.points = Points(appliance);
    r.ops = crashstates::ReadTrace(appliance.ReadFileOrEmpty("/tmp/calls"),
                                   appliance.ReadFileOrEmpty("/tmp/calls.data"));
    std::vector<std::string> progress = Calls(appliance, {"progress "});
    EXPECT_FALSE(progress.empty());
    r.finalRecord = progress.empty() ? "" : progress.back().substr(9);
    r.media = Read(appliance);
    if (run != Traced::Update) {
        // Rolled back, with nothing left to roll back from: the media's old sets are all, from
        // before the killed run too.
        if (release.listed) {
            EXPECT_EQ(Read(appliance, kBoot), ReferenceSets().before);
        }
        EXPECT_EQ(r.media, MediaIn(Initial(release)));
        EXPECT_FALSE(appliance.Exists(kBackupDir));
        EXPECT_FALSE(appliance.Exists(kRecordFile));
        return r;
    }
    for (const char *name : {"KeloUpgrade.tar", "checksum.kelo"}) {
        std::string path = std::string("/volume1/") + name;
        EXPECT_TRUE(appliance.Exists(path)) << path;
        r.staged[path] = appliance.ReadFileOrEmpty(path);
    }
    return r;
}

const Recorded &RecordingOf(const Release &release, Traced run, bool vfat) {
    static std::map<std::tuple<const Release *, Traced, bool>, Recorded> recorded;
    auto key = std::make_tuple(&release, run, vfat);
    auto it = recorded.find(key);
    if (it == recorded.end()) {
        it = recorded.emplace(key, RecordRun(release, run, vfat)).first;
    }
    return it->second;
}

// The media before the update and after a full one.
struct MediaSets {
    Media before;
    Media after;
};

MediaSets SetsOf(const Release &release, bool vfat) {
    return {MediaIn(Initial(release)), RecordingOf(release, Traced::Update, vfat).media};
}

// What a state leaves to the next run: both media, the backup and the record.
using Laid = std::tuple<Tree, Tree, Tree, Tree>;

Laid LaidOf(const Tree &state) {
    return {Under(state, kBoot), Under(state, kFactory), Under(state, kBackupDir), RecordIn(state)};
}

// What the states of one rule set came to.
struct Survey {
    std::size_t states = 0;
    std::size_t broken = 0;
    std::vector<std::string> rows;  // the table, one row per call
    // Distinct states as laid on the disks, each with the first call that left it.
    std::map<Laid, const Op *> distinct;
};

// The call as the trace has it, without its "fs " and the place of its bytes.
std::string Short(const Op &op) {
    std::string line = op.line.substr(3);
    if (op.kind == Op::Kind::Write) {
        line = line.substr(0, line.rfind(' '));
    }
    return line;
}

// What a state's media hold, each against its own sets: the factory partition's only where
// the release writes it.
std::string Shown(const MediaHeld &held, const MediaSets &sets) {
    return sets.before.factory == sets.after.factory ? held.boot
                                                     : held.boot + " / factory " + held.factory;
}

// The crash states of a run, each by the rules of the file systems it was recorded on.
Survey Check(const Release &release, Traced run, bool vfat) {
    const Recorded &recorded = RecordingOf(release, run, vfat);
    const MediaSets sets = SetsOf(release, vfat);
    Survey survey;
    bool succeeded = false;
    crashstates::Build(
        recorded.initial, recorded.ops, RulesFor(vfat), [&](const Op &op, const auto &moment) {
            succeeded = succeeded || op.progress == recorded.finalRecord;
            std::set<std::string> holds;
            std::size_t broken = 0;
            for (const Tree &state : moment.states) {
                const MediaHeld held = HeldBy(MediaIn(state), BackupOf(Under(state, kBackupDir)),
                                              sets.before, sets.after);
                std::string h = Shown(held, sets);
                bool keeps = held.Kept();
                if (release.listed) {
                    const std::string listed = ListedHolds(state);
                    keeps = keeps && KeepsTheInvariant(listed);
                    h += keeps ? "" : " (listed: " + listed + ")";
                }
                // Once success is reported, the staged files are whole whatever the cut kept.
                if (succeeded) {
                    for (const auto &[path, content] : recorded.staged) {
                        auto it = state.find(path);
                        if (it == state.end() || it->second != content) {
                            keeps = false;
                            h += " (" + path + " not whole)";
                        }
                    }
                }
                holds.insert(h);
                if (!keeps) {
                    ++broken;
                    ADD_FAILURE() << "after " << op.line << ": " << h;
                }
                survey.distinct.emplace(LaidOf(state), &op);
            }
            survey.states += moment.states.size();
            survey.broken += broken;
            std::string kept;
            for (const auto &h : holds) {
                kept += (kept.empty() ? "" : ", ") + h;
            }
            survey.rows.push_back("| " + std::to_string(moment.after + 1) + " | " + Short(op) +
                                  " | " + (op.killPoint.empty() ? "-" : op.killPoint) + " | " +
                                  std::to_string(moment.states.size()) + " | " + kept + " | " +
                                  std::to_string(broken) + " |");
        });
    return survey;
}

void WriteSurvey(const std::string &title, const Survey &survey) {
    std::ostringstream table;
    table << "## " << title << ": " << survey.states << " crash states after " << survey.rows.size()
          << " calls, " << survey.distinct.size() << " distinct boot media, backups and records, "
          << survey.broken << " breaking the promise\n\n"
          << "| # | call | kill point | states | what the states hold | broken |\n"
          << "|---|---|---|---|---|---|\n";
    for (const auto &row : survey.rows) {
        table << row << "\n";
    }
    updater_test::WriteTable(table.str());
}

struct Rules {
    const char *title;
    Traced run;
    bool vfat;
};

// Whether the trace holds an fsync of the file at path (by device): a renamed file synced
// for its entry, as the program does on vfat only.
bool SyncedAsOnVfat(const Recorded &recorded, const std::string &path) {
    return std::any_of(recorded.ops.begin(), recorded.ops.end(),
                       [&](const Op &op) { return op.kind == Op::Kind::Fsync && op.path == path; });
}

void SurveyRules(const Release &release, const std::vector<Rules> &rules) {
    for (const auto &rule : rules) {
        SCOPED_TRACE(rule.title);
        const Recorded &recorded = RecordingOf(release, rule.run, rule.vfat);
        // The trace sees what the program's children do too: the backup goes with "rm -rf".
        bool backupRemoval =
            std::any_of(recorded.ops.begin(), recorded.ops.end(), [](const Op &op) {
                return op.kind == Op::Kind::Unlink &&
                       op.path == std::string(kBackupDir) + "/zImage";
            });
        EXPECT_TRUE(backupRemoval);
        if (!release.listed) {
            // Each medium went the way the recorder told it to: the factory partition's
            // loader synced under its new name as on vfat, the boot partition's kernel only
            // where it is told vfat too.
            EXPECT_TRUE(
                SyncedAsOnVfat(recorded, std::string(kFactory) + "/EFI/boot/KeloBootLoader.efi"));
            EXPECT_EQ(SyncedAsOnVfat(recorded, std::string(kBoot) + "/zImage"), rule.vfat);
        }
        Survey survey = Check(release, rule.run, rule.vfat);
        EXPECT_GT(survey.states, survey.rows.size());
        EXPECT_EQ(survey.broken, 0u);
        WriteSurvey(rule.title, survey);
    }
}

}  // namespace

TEST(CrashStates, APowerCutAtAnyMomentKeepsABootableSetAndTheStagedFilesWhole) {
    SurveyRules(
        kFourFiles,
        {
            {"Crash states of a full update, a directory's changes in order", Traced::Update,
             false},
            {"Crash states of a full update, the boot partition as vfat", Traced::Update, true},
            {"Crash states of a rollback, a directory's changes in order", Traced::Rollback, false},
            {"Crash states of a rollback, the boot partition as vfat", Traced::Rollback, true},
        });
}

TEST(CrashStates, APowerCutAtAnyMomentOfAnUpdateOfBothMediaKeepsEachAndTheStagedFilesWhole) {
    SurveyRules(
        kBothMedia,
        {
            {"Crash states of a full update of both media, the factory partition as "
             "vfat, the boot partition's changes in order",
             Traced::Update, false},
            {"Crash states of a full update of both media, both as vfat", Traced::Update, true},
            {"Crash states of a rollback of both media, the factory partition as vfat, "
             "the boot partition's changes in order",
             Traced::Rollback, false},
            {"Crash states of a rollback of both media, both as vfat", Traced::Rollback, true},
            {"Crash states of a rollback by another release (without the vendor file) after a "
             "kill as the staging began, the factory partition as vfat, the boot partition's "
             "changes in order",
             Traced::RollbackAfterAKill, false},
            {"Crash states of a rollback by another release (without the vendor file) after a "
             "kill as the staging began, both as vfat",
             Traced::RollbackAfterAKill, true},
        });
}

namespace {

// A file or directory (a name ending in "/") of a state, laid below base in the appliance.
bool LayEntry(Appliance &appliance, const std::string &base, const std::string &name,
              const std::string &content) {
    if (crashstates::Unknown(content)) {
        return false;
    }
    if (name.empty() || name.back() == '/') {
        appliance.WriteFile({.path = base + name, .directory = true});
    } else {
        appliance.WriteFile({.path = base + name, .content = content});
    }
    return true;
}

// Lays a crash state's boot media, backup directory and record on the appliance's disks, in
// place of what they hold: false when the state holds content the trace does not (never on
// these). The media's directories stay; their files are the state's.
bool Lay(Appliance &appliance, const Laid &laid) {
    const auto &[boot, factory, backup, record] = laid;
    const std::pair<const Tree *, std::string> trees[] = {
        {&boot, "/tmp/crashstate/keloboot2/"},
        {&factory, "/tmp/crashstate/keloboot1/"},
        {&backup, "/tmp/crashstate/backup/"},
    };
    for (const auto &[tree, base] : trees) {
        for (const auto &[name, content] : *tree) {
            if (!LayEntry(appliance, base, name, content)) {
                return false;
            }
        }
    }
    for (const auto &[path, content] : record) {
        if (!LayEntry(appliance, "/tmp/crashstate/record/", path.substr(path.rfind('/') + 1),
                      content)) {
            return false;
        }
    }
    std::string script = "set -e; mkdir -p /tmp/cs /tmp/crashstate/record; ";
    for (const char *medium : {"keloboot2", "keloboot1"}) {
        const std::string laidFiles = std::string("/tmp/crashstate/") + medium;
        script += std::string("mkdir -p ") + laidFiles + "; mount /dev/" + medium +
                  " /tmp/cs; find /tmp/cs -path /tmp/cs/lost+found -prune -o -type f "
                  "-exec rm -f {} +; cp -a " +
                  laidFiles + "/. /tmp/cs/; umount /tmp/cs; ";
    }
    script += "rm -rf /volume1/kelob@ckup; ";
    if (backup.count("") != 0) {
        script += "cp -a /tmp/crashstate/backup /volume1/kelob@ckup; ";
    }
    script += std::string("rm -f ") + kRecordFile + " " + kRecordTemporary +
              "; cp -a /tmp/crashstate/record/. /volume1/; rm -rf /tmp/crashstate; sync";
    RunResult r = appliance.Run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    return r.ExitCode() == 0;
}

// A state's files below a medium or the backup, with their sizes.
std::string Listed(const Tree &tree, bool sizes) {
    std::string text;
    for (const auto &[name, content] : tree) {
        if (name.empty() || name.back() == '/') {
            continue;
        }
        text += (text.empty() ? "" : " ") + name +
                (sizes ? "(" + std::to_string(content.size()) + ")" : "");
    }
    return text;
}

std::string RecordShown(const Tree &record) {
    std::string text = "none";
    if (auto it = record.find(kRecordFile); it != record.end()) {
        const std::size_t at = it->second.find("step ");
        text = at == std::string::npos ? "unreadable"
                                       : it->second.substr(at, it->second.find('\n', at) - at);
    }
    return text + (record.count(kRecordTemporary) != 0 ? " +temporary" : "");
}

// A power cut is a kill whose unsynced writes went missing: the run is killed at the kill
// point of a call, the crash state after that call laid on the boot media, the backup and the
// record, and the next runs must finish the update from there. The test command lays the
// states in which a medium holds neither set as it is, a few of them; UPDATER_KILL_SWEEP=full
// lays every distinct one. The states are those of a run told every medium it writes is vfat,
// the harsher rules.
void LayPowerCuts(const Release &release) {
    Survey survey = Check(release, Traced::Update, true);
    const MediaSets sets = SetsOf(release, true);
    // Every state in a full sweep; else those in which a medium holds neither set as it is:
    // the factory partition where the release writes it (the four-file release's sweep lays
    // the boot partition's), else the boot partition.
    std::vector<std::pair<const Laid *, const Op *>> chosen, bootMixed, factoryMixed;
    for (const auto &[laid, op] : survey.distinct) {
        Tree state;
        for (const auto &[name, content] : std::get<0>(laid)) {
            state[std::string(kBoot) + "/" + name] = content;
        }
        for (const auto &[name, content] : std::get<1>(laid)) {
            state[std::string(kFactory) + "/" + name] = content;
        }
        const MediaHeld held = HeldBy(MediaIn(state), {}, sets.before, sets.after);
        chosen.emplace_back(&laid, op);
        if (held.boot.rfind("mixed", 0) == 0) {
            bootMixed.emplace_back(&laid, op);
        }
        if (held.factory.rfind("mixed", 0) == 0) {
            factoryMixed.emplace_back(&laid, op);
        }
    }
    if (!FullSweep()) {
        chosen = factoryMixed.empty() ? bootMixed : factoryMixed;
    }
    ASSERT_FALSE(chosen.empty());
    // In the order of the calls that left them, so that a spread reaches over the run.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const auto &a, const auto &b) { return a.second < b.second; });
    if (!FullSweep() && chosen.size() > 4) {
        std::vector<std::pair<const Laid *, const Op *>> spread;
        for (std::size_t i = 0; i < 4; ++i) {
            spread.push_back(chosen[i * (chosen.size() - 1) / 3]);
        }
        chosen = spread;
    }
    std::ostringstream table;
    table << "## Power cuts" << release.title << " laid on the disks, then the next runs ("
          << chosen.size() << " of " << survey.distinct.size() << " distinct states)\n\n"
          << "| after the call | kill point | boot partition | factory partition | backup | "
             "record | exit statuses of the next runs | end |\n"
             "|---|---|---|---|---|---|---|---|\n";
    for (const auto &[laid, op] : chosen) {
        SCOPED_TRACE(op->line);
        Appliance appliance(CrashAppliance(release));
        if (!op->killPoint.empty()) {
            Recording killAt = HowRecorded(Traced::Update, true);
            killAt.killAt = op->killPoint;
            RunResult killed = Update(appliance, kArgs, killAt);
            EXPECT_TRUE(KilledBySignal(killed)) << killed.err;
        } else {
            EXPECT_EQ(Update(appliance, kArgs).ExitCode(), 0);
        }
        const auto &[boot, factory, backup, record] = *laid;
        const bool hasBackup = backup.count("") != 0;
        ASSERT_TRUE(Lay(appliance, *laid));
        const std::string partition = Listed(boot, true);
        const std::string saved = Listed(backup, false);
        std::string reruns = RunToTheEnd(appliance, kArgs);
        bool finished = Read(appliance) == sets.after && !appliance.Exists(kBackupDir) &&
                        !appliance.Exists(kRecordFile) && updater_test::Record(appliance) == "R:0";
        if (release.listed) {
            finished = finished && Read(appliance, kBoot) == ReferenceSets().after;
        }
        EXPECT_TRUE(finished) << "reruns " << reruns << " from " << partition << " / "
                              << Listed(factory, true) << " / " << saved << " / "
                              << RecordShown(record);
        table << "| " << Short(*op) << " | " << (op->killPoint.empty() ? "-" : op->killPoint)
              << " | " << partition << " | " << Listed(factory, true) << " | "
              << (hasBackup ? saved.empty() ? "(empty)" : saved : "none") << " | "
              << RecordShown(record) << " | " << reruns << " | "
              << (finished ? "finished" : "not finished") << " |\n";
    }
    updater_test::WriteTable(table.str());
}

}  // namespace

TEST(CrashStates, TheNextRunsFinishTheUpdateFromAPowerCut) {
    LayPowerCuts(kFourFiles);
}

TEST(CrashStates, TheNextRunsFinishAnUpdateOfBothMediaFromAPowerCut) {
    LayPowerCuts(kBothMedia);
}
