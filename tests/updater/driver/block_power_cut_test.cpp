// Power cuts at the block layer, on Debian's kernel: a full update of both media in the
// virtual appliance with every write, flush and sync mark of its disks logged (the factory
// partition vfat, the boot partition ext2, the volume ext4), and the states a cut could leave
// rebuilt from the logs (tools/blocklog): at each flush, and past the last flush any in-order
// part of the later writes, each one dropped, each torn, and a sample of other subsets; the
// disks together, by the sync marks that line their logs up. For every state: each file
// system checks clean as the next boot finds it, and each boot medium holds its old or its new
// set, or the volume's backup its whole old set. For a few of the states, laid back on the
// disks of a fresh appliance, the next runs finish the update. And every outcome the kernel
// shows must be one the file-level model (tools/crashstates) gives for the same run: where it
// is not, the model is too kind.
//
// The test command takes a spread of the windows between sync marks; UPDATER_KILL_SWEEP=full
// takes all of them with larger samples, and UPDATER_KILL_TABLE=PATH writes the tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "crash_fixture.h"
#include "cross_disk.h"
#include "fs_verdict.h"
#include "host_program.h"
#include "interruption_fixture.h"
#include "issue_trace.h"
#include "log_reader.h"
#include "state_image.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;
namespace fs = std::filesystem;

const std::vector<std::string> kLogged = {"keloboot1", "keloboot2", "md2"};

struct LoggedRun {
    Tree initial;
    std::vector<crashstates::Op> ops;
    std::map<std::string, Appliance::BlockLog> logs;
    std::vector<blocklog::DiskLog> disks;
    Media before;
    Media after;
};

// The logs of the appliance's last run, each write placed in the window it was given in.
void ReadLogs(const Appliance &appliance, LoggedRun &run) {
    run.logs = appliance.BlockLogs();
    const std::string trace = appliance.BlockIssueTrace();
    EXPECT_NE(trace, "") << "the trace of the writes given to the disks";
    const auto issued = trace.empty() ? decltype(blocklog::ReadIssueTrace(trace)){}
                                      : blocklog::ReadIssueTrace(trace);
    for (const auto &name : kLogged) {
        const auto &log = run.logs.at(name);
        blocklog::DiskLog disk{name, blocklog::ReadLog(log.log, fs::file_size(log.startImage)), {}};
        if (issued.count(name) != 0) {
            disk.issued = blocklog::IssueWindows(disk.log, issued.at(name));
        }
        run.disks.push_back(std::move(disk));
    }
}

LoggedRun RecordLoggedRun(Appliance &appliance) {
    LoggedRun run;
    run.initial = Initial(kBothMediaVirtual);
    run.before = MediaIn(run.initial);
    RunResult r = Update(appliance, kArgs, Recording{.logBlocks = true});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    run.after = Read(appliance);
    EXPECT_NE(run.after.factory, run.before.factory);
    EXPECT_NE(run.after.boot, run.before.boot);
    run.ops = crashstates::ReadTrace(appliance.ReadFileOrEmpty("/tmp/calls"),
                                     appliance.ReadFileOrEmpty("/tmp/calls.data"));
    ReadLogs(appliance, run);
    return run;
}

// A medium's files as the image of its file system holds them.
Files FilesOf(const blocklog::Tree &tree, const std::string &below = "/") {
    Files files;
    for (const auto &[path, content] : tree) {
        if (path.rfind(below, 0) != 0 || path.back() == '/' ||
            content.rfind(blocklog::kLinkMarker, 0) == 0) {
            continue;
        }
        std::string name = path.substr(below.size());
        if (Compared(name)) {
            files[name] = content;
        }
    }
    return files;
}

std::string Shown(const MediaHeld &held) {
    return held.boot + " / factory " + held.factory;
}

// What a disk's file system came to: "clean"; "repaired" when the check the next boot would
// run without asking (e2fsck -p, fsck.vfat -a) mends it; else "errors".
std::string VerdictOf(blocklog::FsType type, const std::string &image, std::string &said) {
    const blocklog::Verdict verdict = blocklog::CheckImage(type, image);
    if (verdict.clean) {
        return "clean";
    }
    said = verdict.output;
    const std::string copy = image + ".repair";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    const auto repair = type == blocklog::FsType::kVfat
                            ? blocklog::RunProgram({"fsck.vfat", "-a", copy})
                            : blocklog::RunProgram({"e2fsck", "-f", "-p", copy});
    fs::remove(copy);
    return repair.status == 1 ? "repaired" : "errors";
}

// What one state came to: each file system's verdict and what the media hold.
struct Judged {
    std::string verdicts;  // "keloboot1 clean, keloboot2 repaired, md2 clean"
    std::string said;      // what the checks said of the disks not clean
    MediaHeld held;
};

Judged Judge(const LoggedRun &run, const blocklog::CrossState &state, const std::string &dir) {
    fs::create_directories(dir);
    Judged j;
    std::map<std::string, blocklog::Tree> trees;
    for (std::size_t i = 0; i < run.disks.size(); ++i) {
        const std::string &name = run.disks[i].name;
        const auto &log = run.logs.at(name);
        const std::string image = dir + "/" + name + ".img";
        blocklog::WriteStateImage(run.disks[i].log, state.disks[i], log.startImage, image);
        const auto type = *blocklog::ParseFsType(log.fsType);
        std::string said;
        j.verdicts += (j.verdicts.empty() ? "" : ", ") + name + " " + VerdictOf(type, image, said);
        j.said += said.empty() ? "" : name + ": " + said;
        try {
            trees[name] = blocklog::ExtractFiles(type, image);
        } catch (const std::exception &e) {
            // Nothing of it can be read: it holds neither set.
            j.said += name + ": " + e.what() + "\n";
        }
    }
    const Media now = {FilesOf(trees["keloboot2"]), FilesOf(trees["keloboot1"])};
    const Media backup = BackupOf(FilesOf(trees["md2"], std::string(kBackupDir).substr(8) + "/"));
    j.held = HeldBy(now, backup, run.before, run.after);
    return j;
}

// Where the replay of every write differs from the disk the run left: "" when nowhere but in
// sectors that two writes after the last flush both wrote, the disk holding one of them. The
// log has writes in the order they completed; two writes of one sector in flight at once may
// reach the disk in the other order (the superblock's writeback and its forced write at the
// unmount do).
std::string ReplayDiffers(const blocklog::Log &log, const std::string &replayed,
                          const std::string &left) {
    const std::string a = HostFileContent(replayed), b = HostFileContent(left);
    if (a.size() != b.size()) {
        return "sizes differ";
    }
    std::size_t lastFlush = 0;
    for (const auto &e : log.entries) {
        lastFlush = e.Is(blocklog::kFlush) ? e.index : lastFlush;
    }
    const std::size_t ss = log.sectorSize;
    std::string differs;
    for (std::size_t sector = 0; sector * ss < a.size(); ++sector) {
        if (a.compare(sector * ss, ss, b, sector * ss, ss) == 0) {
            continue;
        }
        std::size_t writers = 0;
        bool heldByOne = false;
        for (const auto &e : log.entries) {
            if (e.index > lastFlush && e.Changes() && !e.Is(blocklog::kDiscard) &&
                e.sector <= sector && sector < e.sector + e.sectors) {
                ++writers;
                heldByOne = heldByOne || blocklog::ReadData(log, e).compare(
                                             (sector - e.sector) * ss, ss, b, sector * ss, ss) == 0;
            }
        }
        if (writers < 2 || !heldByOne) {
            differs += " " + std::to_string(sector);
        }
    }
    return differs.empty() ? "" : "sectors" + differs;
}

// The outcomes the file-level model gives for the same run's trace.
std::set<std::string> ModelOutcomes(const LoggedRun &run) {
    std::set<std::string> outcomes;
    crashstates::Build(
        run.initial, run.ops, RulesFor(false), [&](const auto &, const auto &moment) {
            for (const Tree &state : moment.states) {
                outcomes.insert(Shown(HeldBy(MediaIn(state), BackupOf(Under(state, kBackupDir)),
                                             run.before, run.after)));
            }
        });
    return outcomes;
}

// The writes the logs have in a later window than the one the disk was given them in (held
// until the next flush): the windows between reach them through the trace.
std::size_t LoggedLate(const LoggedRun &run) {
    std::size_t late = 0;
    for (const auto &disk : run.disks) {
        const std::vector<std::size_t> marks = blocklog::SyncMarks(disk.log);
        for (std::size_t i = 0, window = 0; i < disk.issued.size(); ++i) {
            while (window < marks.size() && i > marks[window]) {
                ++window;
            }
            late += disk.issued[i] != blocklog::kNotAWrite && disk.issued[i] < window ? 1 : 0;
        }
    }
    return late;
}

// The windows the test command takes: a spread over the run, the first and the last among
// them; all of them in a full sweep.
std::vector<std::size_t> Windows(std::size_t count) {
#ifdef UPDATER_SANITIZED_BUILD
    // Under the sanitizers every state costs several times as much: fewer windows there, the
    // same code.
    const std::size_t spread = 3;
#else
    const std::size_t spread = 14;
#endif
    std::vector<std::size_t> windows;
    if (FullSweep() || count <= spread) {
        for (std::size_t i = 0; i < count; ++i) {
            windows.push_back(i);
        }
        return windows;
    }
    for (std::size_t i = 0; i < spread; ++i) {
        windows.push_back(i * (count - 1) / (spread - 1));
    }
    return windows;
}

// A state laid on a fresh appliance's disks: the next runs must finish the update.
std::string NextRunsFrom(const LoggedRun &run, const std::string &dir) {
    Appliance appliance(CrashAppliance(kBothMediaVirtual));
    for (const auto &name : kLogged) {
        fs::copy_file(dir + "/" + name + ".img", appliance.ImagePath(name),
                      fs::copy_options::overwrite_existing);
    }
    const std::string statuses = RunToTheEnd(appliance, kArgs);
    const Media now = Read(appliance);
    std::string left;
    for (const auto &[what, files, after] : {std::tuple{"boot", now.boot, run.after.boot},
                                             {"factory", now.factory, run.after.factory}}) {
        for (const auto &[path, content] : after) {
            if (files.count(path) == 0 || files.at(path) != content) {
                left += std::string(" ") + what + ":" + path;
            }
        }
    }
    left += appliance.Exists(kBackupDir) ? " the backup" : "";
    left += appliance.Exists(kRecordFile) ? " the record" : "";
    return statuses + (left.empty() ? " finished" : " not finished:" + left);
}

// What the states of a run came to.
struct Survey {
    std::size_t states = 0;
    std::size_t broken = 0;  // a medium that holds neither set, and no backup of its old one
    std::map<std::string, std::size_t> verdicts;
    std::map<std::string, std::size_t> outcomes;

    void Add(const Judged &j) {
        ++states;
        ++verdicts[j.verdicts];
        broken += j.held.Kept() ? 0 : 1;
        ++outcomes[Shown(j.held)];
        EXPECT_TRUE(j.held.Kept()) << Shown(j.held) << "\n" << j.said;
    }
};

// The next run from a state a cut left in the middle of the factory partition's write, itself
// with every write logged: the repair of the partition, the settle that puts its backup back,
// and the rest of the update. A cut at any moment of that keeps each medium as a cut during
// the update itself does.
std::string SettleAtTheBlockLayer(const LoggedRun &run, const std::string &from,
                                  const blocklog::CrossOptions &options) {
    Appliance appliance(CrashAppliance(kBothMediaVirtual));
    for (const auto &name : kLogged) {
        fs::copy_file(from + "/" + name + ".img", appliance.ImagePath(name),
                      fs::copy_options::overwrite_existing);
    }
    RunResult r = Update(appliance, kArgs, Recording{.logBlocks = true});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    int settled = 0;
    for (const auto &line : r.syslog) {
        settled += line.message.find("of the unfinished update of") != std::string::npos;
    }
    EXPECT_GE(settled, 1) << "the run settles the interrupted update first";
    LoggedRun settle;
    settle.before = run.before;
    settle.after = run.after;
    ReadLogs(appliance, settle);
    Survey survey;
    const std::string scratch = appliance.WorkDir() + "/states";
    const std::size_t windows = blocklog::WindowCount(settle.disks);
    for (std::size_t w : Windows(windows)) {
        for (const auto &state : blocklog::WindowStates(settle.disks, w, options)) {
            SCOPED_TRACE("the settle's " + state.name);
            const std::string dir = scratch + "/" + state.name;
            survey.Add(Judge(settle, state, dir));
            fs::remove_all(dir);
        }
    }
    EXPECT_GE(survey.states, 20u);
    std::ostringstream table;
    table << "## The next run from " << fs::path(from).filename().string()
          << ", with every write logged: " << survey.states << " states in "
          << Windows(windows).size() << " of " << windows << " windows\n\n"
          << "invariant broken: " << survey.broken << "\n\n"
          << "| file systems as the next boot finds them | states |\n|---|---|\n";
    for (const auto &[verdict, count] : survey.verdicts) {
        table << "| " << verdict << " | " << count << " |\n";
    }
    table << "\n| what the media hold (boot / factory) | states |\n|---|---|\n";
    for (const auto &[outcome, count] : survey.outcomes) {
        table << "| " << outcome << " | " << count << " |\n";
    }
    return table.str() + "\n";
}

TEST(BlockPowerCut, EveryStateACutLeavesKeepsEachMediumCleanAndTheNextRunsFinish) {
    Appliance appliance(CrashAppliance(kBothMediaVirtual));
    const LoggedRun run = RecordLoggedRun(appliance);
    ASSERT_EQ(run.disks.size(), kLogged.size());
    const std::size_t windows = blocklog::WindowCount(run.disks);
    ASSERT_GT(windows, 10u) << "the logs hold the program's sync marks";
    const std::size_t late = LoggedLate(run);
    EXPECT_GT(late, 0u) << "the trace places the writes the logs hold until a later flush (a "
                           "mount's mark on the factory partition's boot sector among them)";

    blocklog::CrossOptions options;
    options.cuts.samples = FullSweep() ? 16 : 3;
    options.combinations = FullSweep() ? 16 : 2;
    options.limit = FullSweep() ? 1000 : 40;
    const std::set<std::string> model = ModelOutcomes(run);
    Survey survey;
    std::vector<std::string> nextRuns;
    const std::string scratch = appliance.WorkDir() + "/states";
    const std::vector<std::size_t> chosen = Windows(windows);
    for (std::size_t w : chosen) {
        for (const auto &state : blocklog::WindowStates(run.disks, w, options)) {
            SCOPED_TRACE(state.name);
            const std::string dir = scratch + "/" + state.name;
            survey.Add(Judge(run, state, dir));
            // The states with everything pending lost and with everything kept, at a third of
            // the run (the boot partition's install) and at two thirds (the factory
            // partition's, where a cut leaves vfat to be repaired), go on to the next runs; in
            // the sweep, those of every window.
            const bool middle =
                w == chosen[chosen.size() / 3] || w == chosen[2 * chosen.size() / 3];
            const bool extreme = state.name.find("all-lost") != std::string::npos ||
                                 state.name.find("all-kept") != std::string::npos;
            if (extreme && (middle || FullSweep())) {
                const std::string result = NextRunsFrom(run, dir);
                EXPECT_NE(result.find(" finished"), std::string::npos) << result;
                EXPECT_EQ(result.find("not finished"), std::string::npos) << result;
                nextRuns.push_back(state.name + ": " + result);
            }
            // The replay itself: everything kept at the end of the last window is the disk as
            // the run left it, byte for byte.
            if (w == windows - 1 && state.name.find("all-kept") != std::string::npos) {
                for (std::size_t i = 0; i < run.disks.size(); ++i) {
                    EXPECT_EQ(
                        ReplayDiffers(run.disks[i].log, dir + "/" + run.disks[i].name + ".img",
                                      appliance.ImagePath(run.disks[i].name)),
                        "")
                        << run.disks[i].name;
                }
            }
            fs::remove_all(dir);
        }
    }
#ifndef UPDATER_SANITIZED_BUILD
    EXPECT_GE(survey.states, 200u);
#endif
    EXPECT_GE(nextRuns.size(), 1u);

    std::ostringstream table;
    table << "## Power cuts at the block layer: " << survey.states << " states in "
          << Windows(windows).size() << " of " << windows << " windows\n\n"
          << "invariant broken: " << survey.broken << "; next runs: " << nextRuns.size()
          << "; writes the logs have in a later window than they were given in, placed by the "
             "trace: "
          << late << "\n\n"
          << "| file systems as the next boot finds them | states |\n|---|---|\n";
    for (const auto &[verdict, count] : survey.verdicts) {
        table << "| " << verdict << " | " << count << " |\n";
    }
    table << "\n"
          << "| what the media hold (boot / factory) | states | in the model |\n|---|---|---|\n";
    for (const auto &[outcome, count] : survey.outcomes) {
        const bool known = model.count(outcome) != 0;
        EXPECT_TRUE(known) << "the kernel left \"" << outcome
                           << "\", which the file-level model never gives for this run";
        table << "| " << outcome << " | " << count << " | " << (known ? "yes" : "NO") << " |\n";
    }
    table << "\n";
    for (const auto &line : nextRuns) {
        table << "- " << line << "\n";
    }
    WriteTable(table.str() + "\n");
}

// A cut in the middle of the factory partition's write, and the next run from it with every
// write logged: the repair of the partition, the settle that puts its backup back, and the rest
// of the update. A cut at any moment of that keeps each medium as a cut during the update
// itself does.
TEST(BlockPowerCut, TheSettleOfAnUpdateCutInTheFactoryPartitionsWriteKeepsEachMediumClean) {
    Appliance appliance(CrashAppliance(kBothMediaVirtual));
    const LoggedRun run = RecordLoggedRun(appliance);
    blocklog::CrossOptions options;
    options.cuts.samples = FullSweep() ? 16 : 3;
    options.combinations = FullSweep() ? 16 : 2;
    options.limit = FullSweep() ? 1000 : 40;
#ifdef UPDATER_SANITIZED_BUILD
    options.limit = 15;  // every state costs several times as much there
#endif
    // The first window whose state with everything pending lost has the factory partition
    // half written, its backup whole; the factory partition's write comes after the boot
    // partition's, past half of the run.
    const std::string scratch = appliance.WorkDir() + "/states";
    std::string from;
    const std::size_t windows = blocklog::WindowCount(run.disks);
    for (std::size_t w = windows / 2; w < windows && from.empty(); ++w) {
        const auto states = blocklog::WindowStates(run.disks, w, {options.cuts, 0, 1});
        const std::string dir = scratch + "/" + states.front().name;
        if (Judge(run, states.front(), dir).held.factory == "mixed+backup") {
            from = dir;
        } else {
            fs::remove_all(dir);
        }
    }
    ASSERT_NE(from, "") << "no cut leaves the factory partition half written";
    WriteTable(SettleAtTheBlockLayer(run, from, options));
}

}  // namespace
