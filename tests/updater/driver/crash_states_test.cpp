// Power cuts at every moment of a full update. A kill leaves the page cache; a power cut
// leaves what had reached the disk, and after a cut the file systems may have kept any part of
// the unsynced writes and changes of names (see tools/crashstates). From the file-system
// trace of a recorded update (the program's calls and its children's, on the boot partition
// and the volume), every such state after every call: each must keep a boot partition that
// holds the old or the new set, or a backup directory that holds the whole old set; and once
// the run reported success, the staged files must be whole. A few of the states (all of
// them with UPDATER_KILL_SWEEP=full) are laid on a killed appliance's disks, and the next
// runs must finish the update from there.
//
// The rules are run twice: as on ext2/ext4 (a directory's changes reach the disk in order)
// and with the boot partition as vfat (a rename there is not atomic, and only the renamed
// file's own sync puts its new entry on the disk), on a run the call recorder tells the
// partition is vfat, so that the program syncs as it does on vfat. Besides the full update,
// a run whose staging fails and which rolls the boot partition back, then lets the backup go.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "crash_states.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;
using crashstates::Op;
using crashstates::Tree;

constexpr char kBoot[] = "/dev/keloboot2";
constexpr char kBackup[] = "/volume1/kelob@ckup";

BootSet SetIn(const Tree &state, const std::string &dir) {
    BootSet set;
    for (const auto &name : kListed) {
        auto it = state.find(dir + "/" + name);
        set[name] = it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    return set;
}

std::string Holds(const Tree &state) {
    return updater_test::Holds(SetIn(state, kBoot), SetIn(state, kBackup));
}

// The boot partition before the update, as the trace names it.
Tree Initial() {
    Tree tree;
    const ApplianceSpec layout = UpdateAppliance();
    for (const auto &file : layout.bootPartitions[1].files) {
        tree[std::string(kBoot) + "/" + file.path] = file.content;
    }
    return tree;
}

// The fixture's appliance with a system archive in the release, which the update extracts
// onto the volume ("-x").
ApplianceSpec CrashAppliance() {
    ApplianceSpec layout = UpdateAppliance();
    std::string system;
    for (int i = 0; system.size() < 3000; ++i) {
        system += "line " + std::to_string(i) + " of the new system\n";
    }
    layout.volumes[0].files.push_back({.path = "upd@te/hda1.tgz", .content = XzCompressed(system)});
    return layout;
}
const std::vector<std::string> kArgs = {"-x"};

// A run as it is recorded: the full update, or one whose staging fails (the extracted
// archive cannot be synced) after the boot partition was written, so that it rolls back; and
// whether the boot partition is told to be vfat.
enum class Traced { Update, Rollback };
constexpr char kFailedStaging[] = "/volume1/KeloUpgrade.tar.part";

Recording HowRecorded(Traced run, bool vfat) {
    Recording recording;
    if (run == Traced::Rollback) {
        recording.failFsync = kFailedStaging;
    }
    if (vfat) {
        recording.vfat = kBoot;
    }
    return recording;
}

// A recorded run: the trace, its data, and what it staged.
struct Recorded {
    std::vector<Op> ops;
    std::string finalRecord;                    // the last progress record
    std::map<std::string, std::string> staged;  // staged files on the volume, as it left them
};

Recorded RecordRun(Traced run, bool vfat) {
    Recorded r;
    Appliance appliance(CrashAppliance());
    RunResult result = Update(appliance, kArgs, HowRecorded(run, vfat));
    EXPECT_EQ(result.ExitCode(), run == Traced::Update ? 0 : 26) << result.err;
    r.ops = crashstates::ReadTrace(appliance.ReadFileOrEmpty("/tmp/calls"),
                                   appliance.ReadFileOrEmpty("/tmp/calls.data"));
    std::vector<std::string> progress = Calls(appliance, {"progress "});
    EXPECT_FALSE(progress.empty());
    r.finalRecord = progress.empty() ? "" : progress.back().substr(9);
    if (run == Traced::Rollback) {
        // Rolled back, with nothing left to roll back from: the partition's old set is all.
        EXPECT_EQ(Read(appliance, kBoot), ReferenceSets().before);
        EXPECT_FALSE(appliance.Exists(kBackup));
        return r;
    }
    for (const char *name : {"KeloUpgrade.tar", "checksum.kelo"}) {
        std::string path = std::string("/volume1/") + name;
        EXPECT_TRUE(appliance.Exists(path)) << path;
        r.staged[path] = appliance.ReadFileOrEmpty(path);
    }
    return r;
}

const Recorded &Record(Traced run, bool vfat) {
    static std::map<std::pair<Traced, bool>, Recorded> recorded;
    auto it = recorded.find({run, vfat});
    if (it == recorded.end()) {
        it = recorded.emplace(std::make_pair(run, vfat), RecordRun(run, vfat)).first;
    }
    return it->second;
}

// What the states of one rule set came to.
struct Survey {
    std::size_t states = 0;
    std::size_t broken = 0;
    std::vector<std::string> rows;  // the table, one row per call
    // Distinct boot partitions and backups met, each with the first call that left it.
    std::map<std::pair<Tree, Tree>, const Op *> distinct;
};

// The files of a state under dir, by their names there.
Tree Under(const Tree &state, const std::string &dir) {
    Tree out;
    for (auto it = state.lower_bound(dir + "/");
         it != state.end() && it->first.rfind(dir + "/", 0) == 0; ++it) {
        out[it->first.substr(dir.size() + 1)] = it->second;
    }
    return out;
}

// The call as the trace has it, without its "fs " and the place of its bytes.
std::string Short(const Op &op) {
    std::string line = op.line.substr(3);
    if (op.kind == Op::Kind::Write) {
        line = line.substr(0, line.rfind(' '));
    }
    return line;
}

// The crash states of a run, each by the rules of the file systems it was recorded on.
Survey Check(Traced run, bool vfat) {
    const Recorded &recorded = Record(run, vfat);
    crashstates::Options options;
    if (vfat) {
        options.vfatRoots = {kBoot};
    }
    Survey survey;
    bool succeeded = false;
    crashstates::Build(Initial(), recorded.ops, options, [&](const Op &op, const auto &moment) {
        succeeded = succeeded || op.progress == recorded.finalRecord;
        std::set<std::string> holds;
        std::size_t broken = 0;
        for (const Tree &state : moment.states) {
            std::string h = Holds(state);
            bool keeps = KeepsTheInvariant(h);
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
            survey.distinct.emplace(std::make_pair(Under(state, kBoot), Under(state, kBackup)),
                                    &op);
        }
        survey.states += moment.states.size();
        survey.broken += broken;
        std::string kept;
        for (const auto &h : holds) {
            kept += (kept.empty() ? "" : ", ") + h;
        }
        survey.rows.push_back("| " + std::to_string(moment.after + 1) + " | " + Short(op) + " | " +
                              (op.killPoint.empty() ? "-" : op.killPoint) + " | " +
                              std::to_string(moment.states.size()) + " | " + kept + " | " +
                              std::to_string(broken) + " |");
    });
    return survey;
}

void WriteSurvey(const std::string &title, const Survey &survey) {
    std::ostringstream table;
    table << "## " << title << ": " << survey.states << " crash states after " << survey.rows.size()
          << " calls, " << survey.distinct.size() << " distinct boot partitions and backups, "
          << survey.broken << " breaking the promise\n\n"
          << "| # | call | kill point | states | what the states hold | broken |\n"
          << "|---|---|---|---|---|---|\n";
    for (const auto &row : survey.rows) {
        table << row << "\n";
    }
    updater_test::WriteTable(table.str());
}

}  // namespace

TEST(CrashStates, APowerCutAtAnyMomentKeepsABootableSetAndTheStagedFilesWhole) {
    const struct {
        const char *title;
        Traced run;
        bool vfat;
    } rules[] = {
        {"Crash states of a full update, a directory's changes in order", Traced::Update, false},
        {"Crash states of a full update, the boot partition as vfat", Traced::Update, true},
        {"Crash states of a rollback, a directory's changes in order", Traced::Rollback, false},
        {"Crash states of a rollback, the boot partition as vfat", Traced::Rollback, true},
    };
    for (const auto &rule : rules) {
        SCOPED_TRACE(rule.title);
        const Recorded &recorded = Record(rule.run, rule.vfat);
        // The trace sees what the program's children do too: the backup goes with "rm -rf".
        bool backupRemoval =
            std::any_of(recorded.ops.begin(), recorded.ops.end(), [](const Op &op) {
                return op.kind == Op::Kind::Unlink && op.path == std::string(kBackup) + "/zImage";
            });
        EXPECT_TRUE(backupRemoval);
        Survey survey = Check(rule.run, rule.vfat);
        EXPECT_GT(survey.states, survey.rows.size());
        EXPECT_EQ(survey.broken, 0u);
        WriteSurvey(rule.title, survey);
    }
}

namespace {

// Lays a crash state's boot partition and backup directory on the appliance's disks, in place
// of what they hold: false when the state holds content the trace does not (never on these).
bool Lay(Appliance &appliance, const Tree &boot, const Tree &backup, bool hasBackup) {
    for (const auto *files : {&boot, &backup}) {
        for (const auto &[name, content] : *files) {
            if (name.empty()) {
                continue;  // the directory itself
            }
            if (crashstates::Unknown(content) || name.find('/') != std::string::npos) {
                return false;
            }
            std::string dir = files == &boot ? "/tmp/crashstate/boot/" : "/tmp/crashstate/backup/";
            appliance.WriteFile({.path = dir + name, .content = content});
        }
    }
    std::string script =
        "set -e; mkdir -p /tmp/crashstate/boot /tmp/crashstate/backup /tmp/cs; "
        "mount /dev/keloboot2 /tmp/cs; find /tmp/cs -maxdepth 1 -type f -delete; "
        "cp -a /tmp/crashstate/boot/. /tmp/cs/; umount /tmp/cs; rm -rf /volume1/kelob@ckup; ";
    if (hasBackup) {
        script += "cp -a /tmp/crashstate/backup /volume1/kelob@ckup; ";
    }
    script += "rm -rf /tmp/crashstate; sync";
    RunResult r = appliance.Run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    return r.ExitCode() == 0;
}

}  // namespace

// A power cut is a kill whose unsynced writes went missing: the run is killed at the kill
// point of a call, the crash state after that call laid on the boot partition and the
// backup, and the next runs must finish the update from there. The test command lays the
// states whose partition holds neither set as it is, a few of them; UPDATER_KILL_SWEEP=full
// lays every distinct one.
TEST(CrashStates, TheNextRunsFinishTheUpdateFromAPowerCut) {
    Survey survey = Check(Traced::Update, true);
    std::vector<std::pair<const std::pair<Tree, Tree> *, const Op *>> chosen;
    for (const auto &[state, op] : survey.distinct) {
        Tree boot;
        for (const auto &[name, content] : state.first) {
            boot[std::string(kBoot) + "/" + name] = content;
        }
        std::string set = SetName(SetIn(boot, kBoot));
        bool leftovers = std::any_of(state.first.begin(), state.first.end(),
                                     [](const auto &file) { return file.first[0] == '.'; });
        bool plain = !leftovers && set != "mixed";
        if (FullSweep() || !plain) {
            chosen.emplace_back(&state, op);
        }
    }
    ASSERT_FALSE(chosen.empty());
    if (!FullSweep() && chosen.size() > 4) {
        std::vector<std::pair<const std::pair<Tree, Tree> *, const Op *>> spread;
        for (std::size_t i = 0; i < 4; ++i) {
            spread.push_back(chosen[i * (chosen.size() - 1) / 3]);
        }
        chosen = spread;
    }
    std::ostringstream table;
    table << "## Power cuts laid on the disks, then the next runs (" << chosen.size() << " of "
          << survey.distinct.size() << " distinct states)\n\n"
          << "| after the call | kill point | boot partition | backup | exit statuses of the "
             "next runs | end |\n|---|---|---|---|---|---|\n";
    for (const auto &[state, op] : chosen) {
        SCOPED_TRACE(op->line);
        Appliance appliance(CrashAppliance());
        if (!op->killPoint.empty()) {
            Recording killAt = HowRecorded(Traced::Update, true);
            killAt.killAt = op->killPoint;
            RunResult killed = Update(appliance, kArgs, killAt);
            EXPECT_TRUE(KilledBySignal(killed)) << killed.err;
        } else {
            EXPECT_EQ(Update(appliance, kArgs).ExitCode(), 0);
        }
        const Tree &boot = state->first;
        const Tree &backup = state->second;
        bool hasBackup = backup.count("") != 0;
        ASSERT_TRUE(Lay(appliance, boot, backup, hasBackup));
        std::string partition;
        for (const auto &[name, content] : boot) {
            partition +=
                (partition.empty() ? "" : " ") + name + "(" + std::to_string(content.size()) + ")";
        }
        std::string saved;
        for (const auto &[name, content] : backup) {
            saved += name.empty() ? "" : (saved.empty() ? "" : " ") + name;
        }
        std::string reruns = RunToTheEnd(appliance, kArgs);
        bool finished = Read(appliance, kBoot) == ReferenceSets().after &&
                        !appliance.Exists(kBackup) && updater_test::Record(appliance) == "R:0";
        EXPECT_TRUE(finished) << "reruns " << reruns << " from " << partition << " / " << saved;
        table << "| " << Short(*op) << " | " << (op->killPoint.empty() ? "-" : op->killPoint)
              << " | " << partition << " | "
              << (hasBackup ? saved.empty() ? "(empty)" : saved : "none") << " | " << reruns
              << " | " << (finished ? "finished" : "not finished") << " |\n";
    }
    updater_test::WriteTable(table.str());
}
