/*
 * Turns the evidence of an update run (syslog messages, update log, progress record, a running
 * pid, the boot partition and its backup) into a plain-text explanation with a next step. Explain
 * drives it: ReadRunTrace cuts the logs down to the last run, JudgeOutcome settles the outcome and
 * exit status, and the sentence builders write from those two. Only a run that failed or was cut
 * short gets more than the first sentence: its cause, the boot partition, the backup and what to
 * do. Causes are found by the wording of the updater's messages, so the strings and patterns here
 * must follow that wording. ReadDirectory and UpdaterMessages prepare evidence from a directory
 * and from raw syslog text.
 */
#include "failure_explanation.h"

#include "record_explanation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>

#include "list_verify.h"
#include "progress_view.h"
#include "updater/base/exit_status.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/checksum.h"

namespace explain {

namespace {

// The two start marks belong to different sources: kRunStart splits the syslog messages into runs,
// kLogStart the lines of the update log.
constexpr char kRunStart[] = "Start of the updater...";
constexpr char kLogStart[] = "Start of the update...";
constexpr char kFailedRun[] = "Failed to accomplish the update! (errno = ";
constexpr char kSucceededRun[] = "Congratulations!! The update has been completed!!";
// Messages only an update run logs (the usage, the prechecks and the small modes log none
// of them), so the run to explain is the last that has one.
const char *const kUpdateMarks[] = {
    kFailedRun,       kSucceededRun,   "==== Start flash update ====", "fail to analyze",
    "orgBuildNumber", "orgOVXVersion", "another update is running"};
// Lines of the end of every run that say nothing of its cause.
const char *const kClosingNoise[] = {"No need to reset reason", "reset reason", kFailedRun};
// Less than this left on the volume is a full volume (root may use what others may not).
constexpr long long kFullVolumeKB = 1024;
// FindCause adds that the run stopped there when it counts fewer failed passes than this, so it
// has to equal the number of passes the updater makes.
constexpr int kVerifyPasses = 5;
// Compared with the exit status as a positive number, after JudgeOutcome has dropped the minus
// sign of a progress record.
constexpr int kStatusTooOld = 20;

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A message without the source position the updater puts first ("update.cpp:389 ").
std::string Bare(const std::string &message) {
    // Static, so the pattern is compiled once and not for each message. "update.cpp:389 Restoring
    // [x" becomes "Restoring [x"; a position with a directory in front keeps it, since the name
    // may hold no slash.
    static const std::regex position(R"(^[A-Za-z0-9_]+\.(cpp|c|h):[0-9]+ )");
    return std::regex_replace(message, position, "", std::regex_constants::format_first_only);
}

// The messages of the last update run: from its start to the next run's.
std::vector<std::string> LastRun(const std::vector<std::string> &messages) {
    // One empty run to begin with, so messages before the first start mark have a place to go and
    // back() is valid even for an empty list.
    std::vector<std::vector<std::string>> runs(1);
    for (const std::string &message : messages) {
        // A start mark opens a new run only when the current one holds something; otherwise a log
        // that begins with the mark would leave an empty run in front.
        if (Has(message, kRunStart) && !runs.back().empty()) {
            runs.emplace_back();
        }
        runs.back().push_back(Bare(message));
    }
    // Newest run first, and one update mark anywhere in it is enough. A later start of the program
    // that logged none of the marks is passed over this way.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        for (const std::string &message : *run) {
            for (const char *mark : kUpdateMarks) {
                if (Has(message, mark)) {
                    return *run;
                }
            }
        }
    }
    // No run has a mark: the newest stands in, which is an empty list when there were no messages.
    return runs.back();
}

// The update log's lines of the last run that did more than start.
std::vector<std::string> LastLogRun(const std::string &log) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The first line opens a run even without a start mark, so a log whose beginning is gone
        // still yields its lines.
        if (Has(line, kLogStart) || runs.empty()) {
            runs.emplace_back();
        }
        runs.back().push_back(line);
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        // A run of one line holds no more than its start. With runs of 12 lines and then 1 line,
        // the 12 lines are returned.
        if (run->size() > 1) {
            return *run;
        }
    }
    return runs.empty() ? std::vector<std::string>{} : runs.back();
}

// Searches from the end, so the newest matching line wins, and returns that line whole. An empty
// result means no match, which is what the callers test for.
std::string Find(const std::vector<std::string> &lines, const std::string &part) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (Has(*line, part)) {
            return *line;
        }
    }
    return "";
}

// Counts lines, not occurrences: a line that holds the part twice counts once.
int Count(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return Has(l, part); }));
}

}  // namespace

// Makes text one word of a shell command for the commands RestoreByHand prints. Names of plain
// characters stay readable as they are; others go between single quotes, where the shell expands
// nothing.
std::string ShellQuoted(const std::string &text) {
    // all_of is true for an empty string, so emptiness is tested apart: an empty text has to come
    // out as '' or the argument would vanish from the command. The cast keeps bytes above 127 from
    // reaching isalnum as negative values, which is undefined.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._@-+", c) != nullptr;
    });
    if (plain && text[0] != '-') {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

namespace {

// Joins at most the given number of items and counts the rest: five items with a limit of 3 give
// "a; b; c; and 2 more". An empty list gives an empty text.
std::string Joined(const std::vector<std::string> &items, std::size_t most) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < most; ++i) {
        text += (i == 0 ? "" : "; ") + items[i];
    }
    if (items.size() > most) {
        text += "; and " + std::to_string(items.size() - most) + " more";
    }
    return text;
}

// Both fields are finished sentences, printed after "Cause: " and "Next: ". An empty next prints
// no line.
struct Cause {
    std::string text;  // what the log says caused it
    std::string next;  // what to do, when the boot partition needs nothing
};

// Tries the known causes in turn and returns at the first that fits, so the order decides when a
// run logged signs of several. A message whose pattern does not match in full falls through to the
// later cases, and may end up quoted as the log's last word.
Cause FindCause(const std::vector<std::string> &run, std::optional<int> status,
                const Evidence &evidence) {
    // Holds iterators into the string last searched, so each message is kept in a named variable
    // for as long as its groups are read.
    std::smatch m;
    static const std::regex busyHolder(R"(another update is running \((pid [^)]*)\))");
    const std::string busy = Find(run, "another update is running");
    if (std::regex_search(busy, m, busyHolder)) {
        return {"another update was running (" + m[1].str() +
                    "), so this run refused at once and touched nothing.",
                "Let that run end (keloprogress follows it), then explain it."};
    }
    // An unset status compares unequal to the number, so a run without an exit status passes this
    // case by.
    if (status == kStatusTooOld) {
        if (evidence.message && !evidence.message->empty()) {
            return {
                "the installed release is too old for a direct update to this one; the "
                "message to the user says: \"" +
                    *evidence.message + "\"",
                "Install the release the message names first, then this one."};
        }
        return {"the installed release is too old for a direct update to this one.",
                "Install an intermediate release first, then this one."};
    }
    const std::string stopped = Find(run, "the extraction of ");
    // The archive and the volume are matched as runs of non-blank characters; the two numbers
    // between them decide which of the two is to blame.
    static const std::regex stoppedAt(
        R"(the extraction of (\S+) stopped after (\d+) KB with (\d+) KB free on (\S+))");
    if (std::regex_search(stopped, m, stoppedAt)) {
        const std::string archive = m[1], written = m[2], volume = m[4];
        const long long freeKB = std::stoll(m[3]);
        // The same message has two causes, told apart by the space left. With 300 KB free the
        // volume counts as full; with 1024 KB or more the extraction had room to go on, so the
        // archive is blamed.
        if (freeKB < kFullVolumeKB) {
            return {"the volume " + volume + " filled up while the system archive " + archive +
                        " was extracted: " + written + " KB written, " + m[3].str() + " KB left.",
                    "Free more than " + written + " KB on " + volume +
                        " (the release's VERSION gives the whole size in KB as extractsize) "
                        "and run the update again."};
        }
        return {"the extraction of the system archive " + archive + " stopped after " + written +
                    " KB with " + m[3].str() + " KB still free on " + volume +
                    ": the archive is damaged or cut short.",
                "Check the release with \"kelorelease check DIR\" (it reads the archive), "
                "unpack a sound copy and run the update again."};
    }
    static const std::regex required(R"(Require (\d+) KB > free space (\d+) KB)");
    const std::string require = Find(run, "Require ");
    if (std::regex_search(require, m, required)) {
        // Taken as numbers for the difference the user has to free: a need of 900000 KB with
        // 650000 KB free gives "Free at least 250000 KB". The volume's name comes from the
        // evidence, since the pattern takes none from the message.
        const long long need = std::stoll(m[1]), have = std::stoll(m[2]);
        return {"the volume " + evidence.volume + " has " + m[2].str() +
                    " KB free and the release needs " + m[1].str() + " KB.",
                "Free at least " + std::to_string(need - have) + " KB on " + evidence.volume +
                    " and run the update again."};
    }
    // One such message stands for one failed pass. Three of them give "after 3 passes" and the
    // remark that the run stopped there; five give the count alone.
    const int passes = Count(run, "failed to verify images, retry");
    if (passes > 0) {
        return {"the new boot images did not verify after " + std::to_string(passes) +
                    (passes == 1 ? " pass" : " passes") +
                    " (each pass installs them, waits five seconds and reads them back)" +
                    (passes < kVerifyPasses ? ", and the run stopped there." : "."),
                "The appliance still boots the installed release. Check the release with "
                "\"kelorelease check DIR\" and the boot partition's health (the kernel log), "
                "then run the update again."};
    }
    // Two messages tell of this failure, and both are looked for because the search minds upper
    // and lower case.
    if (!Find(run, "failed to backup images").empty() ||
        !Find(run, "Failed to backup image").empty()) {
        return {"the boot images could not be backed up to " + evidence.backup.path +
                    ", so none was installed.",
                "Check the volume " + evidence.volume +
                    " (free space, errors in the kernel log) and run the update again."};
    }
    if (!Find(run, "the restored boot partition does not verify").empty()) {
        return {
            "a backup left by an earlier run was restored, but the restored images did not "
            "verify; the backup was kept.",
            "Run the update again: it restores the backup again first."};
    }
    // Otherwise the last thing the run said before it gave up.
    for (auto line = run.rbegin(); line != run.rend(); ++line) {
        // Walking back from the end, skips the closing lines and quotes the first one left.
        bool noise = false;
        for (const char *text : kClosingNoise) {
            noise = noise || Has(*line, text);
        }
        // The start line is passed over too, so a run that logged nothing but its start is not
        // explained by quoting it.
        if (!noise && !Has(*line, kRunStart)) {
            return {"the log's last word before the end: \"" + *line + "\".",
                    "Run the update again; if it fails the same way, send this explanation with "
                    "the update log and the syslog."};
        }
    }
    // Reached when no line is left to quote, also when no syslog was given: run comes from the
    // syslog alone, while the failure itself may be known from the progress record or the update
    // log.
    return {"the log says nothing of it.",
            "Run the update again; if it fails the same way, send the update log and the "
            "syslog."};
}

// Builds the commands as text, to be shown and not run: mount, copy back, sync, check, unmount.
// The copies follow the order of backup.files, which ReadDirectory ends with the checksum list;
// sorting the names here would break the rule that the list goes last.
std::vector<std::string> RestoreByHand(const Evidence &evidence) {
    const std::string mountPoint = kBootMountPoint;
    std::vector<std::string> lines = {
        "mkdir -p " + mountPoint, "mount " + ShellQuoted(evidence.bootDevice) + " " + mountPoint};
    // The commands run on the appliance, wherever the backup's files were read from.
    const std::string backupDir = evidence.volume + "/" + kBootBackupDirName;
    if (evidence.record) {
        const std::vector<std::string> byRecord = RestoreByRecord(evidence, mountPoint);
        lines.insert(lines.end(), byRecord.begin(), byRecord.end());
    } else {
        // The list goes back last, so a restore cut short never pairs it with other images. A
        // temporary leftover of an interrupted copy into the backup is no part of it.
        for (const std::string &name : evidence.backup.files) {
            // Skips ".zImage.new" but copies "zImage.new", which has no leading dot. The length
            // test asks for something between the dot and the ending, so a file named just ".new"
            // is copied.
            if (name.size() > 4 && name[0] == '.' && name.ends_with(".new")) {
                continue;
            }
            lines.push_back("cp -- " + ShellQuoted(backupDir + "/" + name) + " " + mountPoint +
                            "/");
        }
    }
    // Before the check and the unmount, so the copied images are written out of the page cache to
    // the partition.
    lines.push_back("sync");
    // The remark follows a "#", so the shell ignores it when the whole line is pasted.
    lines.push_back("keloexplain --boot " + mountPoint + "    # the boot partition must verify");
    lines.push_back("umount " + mountPoint);
    return lines;
}

// ---- The steps of an explanation --------------------------------------------------------

// The progress file's record; text empty (letter and value 0) when there is none.
struct Record {
    std::string text;
    char letter = 0;
    // Below zero it is a failed run's exit status with the sign turned: -20 stands for status 20.
    int value = 0;
};

// What the files given tell of the last update run.
struct RunTrace {
    // From the syslog, with the source positions removed; log below comes from the update log, and
    // the two are cut into runs independently of each other.
    std::vector<std::string> run;  // the updater's messages
    std::vector<std::string> log;  // the update log's lines
    Record record;
};

RunTrace ReadRunTrace(const Evidence &evidence) {
    RunTrace trace;
    // Evidence that was not given becomes an empty list, so the later steps can search it without
    // asking: Find then returns an empty text.
    trace.run = evidence.syslog ? LastRun(*evidence.syslog) : std::vector<std::string>{};
    trace.log = evidence.updateLog ? LastLogRun(*evidence.updateLog) : std::vector<std::string>{};
    if (evidence.progress) {
        trace.record.text =
            progress::ParseRecord(*evidence.progress, &trace.record.letter, &trace.record.value);
    }
    return trace;
}

// The strongest sign first: a holder of the update lock, then the progress record, which the
// run writes last, then the end the syslog or the update log tells; a record with neither
// end is a run that never came to one.
Explanation JudgeOutcome(const Evidence &evidence, const RunTrace &trace) {
    Explanation result;
    const Record &record = trace.record;
    // The syslog is asked first, the update log only when it has no such line.
    std::string failedLine = Find(trace.run, kFailedRun);
    if (failedLine.empty()) {
        failedLine = Find(trace.log, kFailedRun);
    }
    const bool congratulated =
        !Find(trace.run, kSucceededRun).empty() || !Find(trace.log, kSucceededRun).empty();

    if (evidence.runningPid) {
        result.outcome = Explanation::Outcome::Running;
    } else if (!record.text.empty() && record.value < 0) {
        result.outcome = Explanation::Outcome::Failed;
        // A record of -20 gives exit status 20, the form FindCause and the printed sentence use.
        result.status = -record.value;
    } else if (!record.text.empty() && (record.letter == 'R' || record.letter == 'S') &&
               record.value == 0) {
        // Zero counts as success only under these two letters. Under another letter it settles
        // nothing, and the end lines of the logs are asked next.
        result.outcome = Explanation::Outcome::Succeeded;
        result.status = 0;
    } else if (!failedLine.empty()) {
        result.outcome = Explanation::Outcome::Failed;
        // Reads the number right behind the mark: "(errno = 20)" gives 20, as atoi stops at the
        // first character that is no digit. The mark is sure to be found, since Find chose the
        // line by it. A failure line is tested before a success line, so it wins where the logs
        // hold both.
        result.status = std::atoi(failedLine.c_str() + failedLine.find(kFailedRun) +
                                  std::string(kFailedRun).size());
    } else if (congratulated) {
        result.outcome = Explanation::Outcome::Succeeded;
        result.status = 0;
    } else if (!record.text.empty()) {
        // Each outcome of this kind has a record, and HowItEnded relies on that to name the phase
        // and the step.
        result.outcome = Explanation::Outcome::CutShort;
    }
    return result;
}

// "The last update run", with when it started and the versions, as far as the update log
// tells them.
std::string WhichRun(const std::vector<std::string> &log) {
    std::string when;
    if (!log.empty() && Has(log.front(), kLogStart)) {
        // The time is what stands before the first tab of the start line; a line without a tab is
        // taken whole.
        when = log.front().substr(0, log.front().find('\t'));
    }
    std::string versions = Find(log, "Upgrade from version ");
    if (!versions.empty()) {
        // 21 is the length of the text searched for, so what remains starts at the old version:
        // "1.2 to version 1.3" then becomes " from 1.2 to 1.3". The two must be changed together.
        versions = versions.substr(versions.find("Upgrade from version ") + 21);
        versions = " from " + std::regex_replace(versions, std::regex(" to version "), " to ");
    }
    return "The last update run" +
           (when.empty() && versions.empty()
                ? std::string()
                : " (" + (when.empty() ? "" : "started " + when) +
                      (when.empty() || versions.empty() ? "" : ",") + versions + ")");
}

// The first sentence: how the run ended. For a run still going, one that succeeded and one
// nothing tells of, the whole explanation.
std::string HowItEnded(const Evidence &evidence, const RunTrace &trace, const Explanation &result) {
    const Record &record = trace.record;
    const std::string which = WhichRun(trace.log);
    // Without a record both phase and at stay empty, and the sentences below close up around them.
    const std::string phase = record.text.empty() ? "" : progress::PhaseName(record.letter);
    const std::string at = record.text.empty() ? "" : " (progress record " + record.text + ")";
    std::ostringstream out;
    switch (result.outcome) {
        case Explanation::Outcome::Running:
            // The pid can be read without a test: JudgeOutcome chooses this outcome only when it
            // is set.
            out << "An update is running (pid " << *evidence.runningPid << ")"
                << (record.text.empty() ? "" : ", in the " + phase + " phase" + at) << ".\n"
                << "Next: Let it end; keloprogress follows it. Then explain it.\n";
            break;
        case Explanation::Outcome::Succeeded:
            out << which << " succeeded" << at << ": " << UPDTExitStatusMeaning(0) << ".\n"
                << "Next: Nothing to do; the new system starts at the next boot.\n";
            break;
        case Explanation::Outcome::Unknown:
            out << "Nothing read tells how the last update run ended (no progress record, no "
                   "end in the update log or the syslog).\n";
            break;
        case Explanation::Outcome::Failed:
            // Both ways JudgeOutcome comes to a failure set the status, so it is read here without
            // a test. A new way to this outcome has to set it too.
            out << which << " failed" << (phase.empty() ? "" : " in the " + phase + " phase")
                << " with exit status " << *result.status << at << ": "
                << UPDTExitStatusMeaning(*result.status) << ".\n";
            break;
        case Explanation::Outcome::CutShort:
            out << which << " was cut short in the " << phase << " phase" << at << ", while "
                << progress::Step(record.letter, record.value)
                << ": it was killed or lost its power, and left no exit status.\n";
            break;
    }
    return out.str();
}

// A run that failed or was cut short leaves a cause, the boot partition and the backup to
// tell of, and something to do.
bool LeftWorkBehind(Explanation::Outcome outcome) {
    return outcome == Explanation::Outcome::Failed || outcome == Explanation::Outcome::CutShort;
}

// A failed run's cause as the log gives it; a run cut short has none to give, and the next
// run takes over what it left.
Cause CauseOf(const Evidence &evidence, const RunTrace &trace, const Explanation &result) {
    if (result.outcome == Explanation::Outcome::Failed) {
        // Only the syslog's messages are searched for the cause; the update log serves for the
        // outcome, the start time and the versions.
        return FindCause(trace.run, result.status, evidence);
    }
    Cause cause;
    // The text stays empty, and CauseSentence prints no cause for a run that was cut short.
    cause.next = "Run the update again: it takes over what this run left (a backup, a mount at " +
                 std::string(kBootMountPoint) + ") and finishes.";
    return cause;
}

std::string CauseSentence(const Explanation &result, const Cause &cause) {
    return result.outcome == Explanation::Outcome::Failed ? "Cause: " + cause.text + "\n" : "";
}

// Whether the run came as far as writing the boot partition.
bool TouchedBootPartition(const RunTrace &trace) {
    // Either sign is enough: the message that flashing began, or a progress record with a letter
    // other than 'A'. The test for a record is needed because without one the letter is 0, which
    // also differs from 'A'.
    return !Find(trace.run, "==== Start flash update ====").empty() ||
           (trace.record.letter != 'A' && !trace.record.text.empty());
}

// The boot partition as this run left it.
std::string BootPartitionSentence(const Evidence &evidence, const RunTrace &trace, bool touched) {
    // Taken from the syslog alone; without it a rollback goes unmentioned and only the state of
    // the partition is told.
    const bool rolledBack = !Find(trace.run, "Restoring [").empty();
    const std::optional<Directory> &boot = evidence.boot;
    std::ostringstream out;
    if (!boot) {
        out << "Boot partition: not checked (" << evidence.bootNote << ").\n";
    } else if (!boot->present) {
        out << "Boot partition: " << boot->path << " is not there.\n";
    } else {
        // Computed from the partition as read for this explanation, so each sentence below tells
        // its present state besides what the run did. At most three findings are named, the others
        // counted.
        std::string state = boot->Verifies() ? "it verifies against its checksum list"
                                             : "it does NOT verify against its checksum list: " +
                                                   Joined(boot->findings, 3);
        // The order matters: an untouched partition is told first, and a rollback that could not
        // mount is set apart before the plain rollback, whose sentence would claim the old images
        // are back.
        if (!touched) {
            out << "Boot partition: not touched by this run; " << state << ".\n";
        } else if (rolledBack && !Find(trace.run, "fail to rollback flash (mount)").empty()) {
            out << "Boot partition: the rollback could not mount it; " << state << ".\n";
        } else if (rolledBack) {
            out << "Boot partition: rolled back to the images it had before the update; " << state
                << ".\n";
        } else {
            out << "Boot partition: " << state << ".\n";
        }
    }
    return out.str();
}

// The backup of the old images.
std::string BackupSentence(const Evidence &evidence, bool touched) {
    const std::optional<Directory> &boot = evidence.boot;
    const Directory &backup = evidence.backup;
    std::ostringstream out;
    if (!backup.present) {
        // The missing backup is put down to the run's own clean-up only if the run reached the
        // partition and the partition verifies; otherwise its absence is told without a reason.
        out << "Backup: " << backup.path << " is not there"
            << (boot && boot->Verifies() && touched
                    ? "; the run removes it once the boot partition verifies"
                    : "")
            << ".\n";
    } else if (!backup.listed) {
        // Has to come before the findings are looked at: ReadDirectory leaves them empty when
        // there is no list, which would read as a complete backup.
        out << "Backup: " << backup.path << " is there but has no checksum list: it was cut "
            << "short before any image was written, and the next run replaces it.\n";
    } else if (backup.findings.empty()) {
        // One less, because files also holds the checksum list itself: four entries give "3 files
        // verify". A listed directory has at least that entry, so the count does not go below
        // zero.
        out << "Backup: " << backup.path << " is there and complete: " << backup.files.size() - 1
            << " files verify against its checksum list.\n";
    } else {
        out << "Backup: " << backup.path
            << " is there but does not verify: " << Joined(backup.findings, 3) << ".\n";
    }
    return out.str();
}

// What to do: a boot partition that does not verify comes before whatever the cause asks.
std::string NextStep(const Evidence &evidence, const Cause &cause) {
    const std::optional<Directory> &boot = evidence.boot;
    std::ostringstream out;
    // A partition that was not checked or is not there does not count as broken here; the cause's
    // own advice is given then.
    if (boot && boot->present && !boot->Verifies()) {
        // Where the evidence has a record, that decides whether the backup is whole, and otherwise
        // the checksum list does. RestoreByHand makes the same choice, so the commands shown rest
        // on what was checked here.
        if (evidence.record ? RecordBackupWhole(evidence) : evidence.backup.Verifies()) {
            out << "Next: Do not restart the appliance yet. Run the update again: it restores "
                   "the backup first, then installs. To put the old images back by hand "
                   "instead:\n";
            for (const std::string &line : RestoreByHand(evidence)) {
                out << "    " << line << "\n";
            }
        } else {
            out << "Next: Do not restart the appliance: the boot partition does not verify and "
                   "no whole backup is left. Run the update again: it writes and verifies the "
                   "new images; if that fails too, write the installed release's images back "
                   "from a recovery medium.\n";
        }
    } else if (!cause.next.empty()) {
        out << "Next: " << cause.next << "\n";
    }
    return out.str();
}

}  // namespace

// Reads one directory of images: its regular files and how they stand against the checksum list.
// For a path that is missing or no directory it returns early with only the path filled in, so
// callers ask present first.
Directory ReadDirectory(const std::string &path) {
    Directory dir;
    dir.path = path;
    dir.root = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return dir;
    }
    dir.present = true;
    // A directory that cannot be opened still counts as present, with no files read from it.
    if (DIR *entries = opendir(path.c_str()); entries != nullptr) {
        while (const dirent *entry = readdir(entries)) {
            struct stat file {};
            const std::string name = entry->d_name;
            // lstat does not follow links, so a symbolic link among the entries is left out even
            // when it points to a file; the stat of the directory itself does follow one. The
            // checksum list is held back here to be added last.
            if (lstat((path + "/" + name).c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                name != kChecksumListName) {
                dir.files.push_back(name);
            }
        }
        closedir(entries);
    }
    // readdir promises no order; sorting makes the output the same on each run. The list is added
    // only after this, so it stays at the end whatever its name.
    std::sort(dir.files.begin(), dir.files.end());
    release::ListCheck check = release::CheckChecksumList(path);
    dir.listed = check.listPresent;
    if (dir.listed) {
        dir.files.push_back(kChecksumListName);
        dir.findings = check.findings;
    }
    return dir;
}

// Picks the updater's messages out of syslog text: "Jan 1 00:00:01 host updater[412]: Restoring
// [x" gives "Restoring [x". The tag has to start the line or follow a blank, so "myupdater: " does
// not count.
std::vector<std::string> UpdaterMessages(const std::string &syslogText) {
    static const std::regex tagged(R"((?:^|\s)updater(?:\[\d+\])?: (.*)$)");
    std::vector<std::string> tagged_messages, plain;
    bool anyTagged = false;
    std::istringstream lines(syslogText);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, tagged)) {
            tagged_messages.push_back(m[1]);
            anyTagged = true;
        } else if (!line.empty()) {
            plain.push_back(line);
        }
    }
    // One tagged line is enough to drop the untagged ones as other programs' output. With no tag
    // at all, the text is taken as bare messages and each line that is not empty is kept.
    return anyTagged ? tagged_messages : plain;
}

Explanation Explain(const Evidence &evidence) {
    const RunTrace trace = ReadRunTrace(evidence);
    Explanation result = JudgeOutcome(evidence, trace);
    std::string text = HowItEnded(evidence, trace, result);
    // For the other outcomes the first sentence is already the whole text, and the boot partition
    // and backup are not spoken of.
    if (LeftWorkBehind(result.outcome)) {
        const Cause cause = CauseOf(evidence, trace, result);
        // Worked out once and given to both sentences, so they agree on whether this run reached
        // the boot partition.
        const bool touched = TouchedBootPartition(trace);
        text += CauseSentence(result, cause) + BootPartitionSentence(evidence, trace, touched) +
                BackupSentence(evidence, touched) + RecordSentence(evidence) +
                NextStep(evidence, cause);
    }
    result.text = text;
    return result;
}

}  // namespace explain
