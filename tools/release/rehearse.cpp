/*
 * Plays a release through its updater on a simulated appliance and reports what happened. Rehearse
 * reads the description, the Lay functions turn it into the simulator's layout, and one shell
 * script inside the appliance runs the prechecks and then the update. The script's tagged output
 * lines are parsed back into exit statuses, verdict and timeline. Snapshots of the disks taken
 * before and after the script are compared, so the first must come before the run. Failures in the
 * description or the setup are thrown, not returned.
 */
#include "rehearse.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "appliance.h"
#include "crc32.h"
#include "key_values.h"
#include "release_list.h"
#include "updater/base/exit_status.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// The keys a description may use. ReadDescription refuses others, so a new key has to be entered
// here before Value or MiB can see it.
const char *const kKeys[] = {"name",        "majorversion",   "minorversion", "buildphase",
                             "buildnumber", "productversion", "unique",       "os_name",
                             "model",       "raid",           "emmc",         "boot",
                             "boot_size",   "system_size",    "volume_size",  "packages"};

std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The description's values through the system's key-value reader; an unknown key throws.
std::map<std::string, std::string> ReadDescription(const std::string &file) {
    // Opened just to tell an unreadable file apart from one that lacks its required keys.
    if (!std::ifstream(file)) {
        throw std::runtime_error(file + ": cannot be read");
    }
    const std::set<std::string> known(std::begin(kKeys), std::end(kKeys));
    // The throw ends the loop at once, so only the first unknown key is named.
    for (const std::string &key : UnknownKeys(file, known)) {
        throw std::runtime_error(file + ": unknown key \"" + key + "\"");
    }
    std::map<std::string, std::string> values = KnownValues(file, known);
    for (const char *key :
         {"majorversion", "minorversion", "buildphase", "buildnumber", "unique"}) {
        // The lookup adds an empty value for a missing key, so missing and empty are refused
        // alike.
        if (values[key].empty()) {
            throw std::runtime_error(file + ": " + key + ": required");
        }
    }
    return values;
}

// A size in MiB, or fallback when the key is missing or empty. Text that does not start with a
// number makes stoull throw, which ends the rehearsal of this appliance; "16M" is read as 16.
std::uint64_t MiB(const std::map<std::string, std::string> &values, const char *key,
                  std::uint64_t fallback) {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? fallback : std::stoull(it->second);
}

// The files of a tree by their names in it: size and CRC, so a change of content shows.
using Snapshot = std::map<std::string, std::pair<std::uint64_t, std::uint32_t>>;

// Walks the tree without throwing: an error ends the walk, and a root that cannot be opened gives
// an empty snapshot.
Snapshot Snap(const std::string &root) {
    Snapshot snapshot;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file follows links, so the second test is what keeps a link to a file out of
        // the snapshot.
        if (!it->is_regular_file() || it->is_symlink()) {
            continue;
        }
        // A file that cannot be opened is still entered, with size and CRC 0, so its presence or
        // removal shows.
        FILE *fp = fopen(it->path().c_str(), "rbe");
        std::uint32_t crc = 0;
        unsigned long long size = 0;
        if (fp != nullptr) {
            (void)standins::Crc32Stream(fp, &crc, &size);
            fclose(fp);
        }
        // Names are relative to the root, so that two snapshots of the same disk can be matched by
        // name.
        snapshot[fs::relative(it->path(), root).string()] = {size, crc};
    }
    return snapshot;
}

// Compares two snapshots in two passes: the first over the old names finds removed and replaced
// files, the second finds names that are new. With a of 10 bytes before, and a of 12 and b of 5
// after, it gives "replaced a (10 -> 12 bytes)" and "added b (5 bytes)". It writes one line a
// file, which ChangedCounts relies on. A file whose content changed at the same size shows as "10
// -> 10".
std::string Changes(const Snapshot &before, const Snapshot &after) {
    std::ostringstream out;
    for (const auto &[name, was] : before) {
        auto now = after.find(name);
        if (now == after.end()) {
            out << "    removed  " << name << " (" << was.first << " bytes)\n";
        } else if (now->second != was) {
            out << "    replaced " << name << " (" << was.first << " -> " << now->second.first
                << " bytes)\n";
        }
    }
    for (const auto &[name, now] : after) {
        if (before.count(name) == 0) {
            out << "    added    " << name << " (" << now.first << " bytes)\n";
        }
    }
    std::string text = out.str();
    // ChangedCounts compares with this exact text to tell zero changes from one, so both places
    // must keep the same wording.
    return text.empty() ? "    (nothing)\n" : text;
}

// The installed boot partition when the description gives none: images and their list.
std::vector<kelosim::FileSpec> InstalledBootSet() {
    // The files are written to a real directory because WriteChecksumList works on a directory.
    // mkdtemp fills in the X's in place, hence the array rather than a constant string.
    char dir[] = "/tmp/rehearse-boot-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"zImage", "kernel image of the installed release"},
        {"rd.gz", "ramdisk of the installed release"},
        {"grub_cksum.kelo", "grub checksum list of the installed release"}};
    std::vector<kelosim::FileSpec> specs;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto &[name, content] : files) {
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before the list is computed from it.
        std::ofstream(fs::path(dir) / name) << content;
        specs.push_back({.path = name, .content = content});
        entries.emplace_back(name, name);
    }
    std::string error;
    // The outcome is only kept here and judged after the directory is removed, so that a failed
    // listing leaves no temporary directory behind.
    const bool listed = WriteChecksumList(dir, entries, true, &error);
    // Read back before remove_all, as the list exists only in that directory.
    specs.push_back({.path = "checksum.kelo", .content = Slurp(fs::path(dir) / "checksum.kelo")});
    fs::remove_all(dir);
    if (!listed) {
        throw std::runtime_error(error);
    }
    return specs;
}

// The commands of the rehearsal inside the appliance: the prechecks, then the update with its
// progress records timed as they come. The arguments, if any, are the command the updater's
// runs go through.
constexpr char kScript[] = R"SH(
cd /
"$@" /volume1/upd@te/updater -p > /dev/null 2>&1
echo "precheck $?"
[ -f /tmp/customized_reason ] && sed 's/^/verdict /' /tmp/customized_reason
start=$(date +%s%N)
("$@" /volume1/upd@te/updater > /dev/null 2>&1; echo $? > /tmp/rehearse.status) &
last=""
while :; do
    record=$(cut -c1-12 /tmp/update.progress 2>/dev/null | sed 's/ *$//')
    if [ -n "$record" ] && [ "$record" != "$last" ]; then
        echo "progress $(( ($(date +%s%N) - start) / 1000000 )) $record"
        last=$record
    fi
    [ -e /tmp/rehearse.status ] && break
    sleep 0.02
done
record=$(cut -c1-12 /tmp/update.progress 2>/dev/null | sed 's/ *$//')
[ "$record" != "$last" ] && echo "progress $(( ($(date +%s%N) - start) / 1000000 )) $record"
echo "update $(cat /tmp/rehearse.status) $(( ($(date +%s%N) - start) / 1000000 ))"
)SH";

// ---- The steps of a rehearsal ------------------------------------------------------------

using Description = std::map<std::string, std::string>;

// A key's value; "" for one the description does not give.
std::string Value(const Description &values, const char *key) {
    // find instead of the index operator, which would need a map that can be changed and would add
    // the missing key.
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Only the exact text "yes" counts; "Yes", "1" or a missing key mean no.
bool Yes(const Description &values, const char *key) {
    return Value(values, key) == "yes";
}

// The name for the report; without one, the description's file name stands in, so "/tmp/box.conf"
// becomes "box.conf".
std::string ApplianceName(const Description &values, const std::string &applianceFile) {
    const std::string name = Value(values, "name");
    return name.empty() ? fs::path(applianceFile).filename().string() : name;
}

// The installed system's VERSION and keloinfo.conf, and the model the kernel reports.
void LayInstalledSystem(const Description &values, kelosim::ApplianceSpec *layout) {
    std::string version;
    // productversion is not a required key; when left out it is still written, as an empty value.
    for (const char *key :
         {"majorversion", "minorversion", "buildphase", "productversion", "buildnumber"}) {
        version += std::string(key) + "=\"" + Value(values, key) + "\"\n";
    }
    layout->files.push_back({.path = "/etc.defaults/VERSION", .content = version});
    // os_name gets a line only when the description gives it, unlike the two support keys, which
    // are written as yes or no either way.
    const std::string osName = Value(values, "os_name");
    layout->files.push_back(
        {.path = "/etc.defaults/keloinfo.conf",
         .content = "unique=\"" + Value(values, "unique") + "\"\n" +
                    (osName.empty() ? "" : "os_name=\"" + osName + "\"\n") +
                    "support_emmc_boot=\"" + (Yes(values, "emmc") ? "yes" : "no") + "\"\n" +
                    "supportraid=\"" + (Yes(values, "raid") ? "yes" : "no") + "\"\n"});
    // Without a model in the description, the standard layout's kernel values stay as they are.
    if (!Value(values, "model").empty()) {
        layout->kernel["kelo_hw_version"] = Value(values, "model");
    }
}

// The boot partition: the description's directory of files, or an installed set.
void LayBootPartition(const Description &values, const fs::path &base,
                      kelosim::ApplianceSpec *layout) {
    // Index 1 takes for granted that the standard layout has at least two boot partitions. The
    // reference must not outlive this function, since LaySizes may append to the same vector.
    auto &boot = layout->bootPartitions[1];
    boot.sizeMiB = MiB(values, "boot_size", 16);
    if (Value(values, "boot").empty()) {
        boot.files = InstalledBootSet();
        return;
    }
    // A relative directory is taken from beside the description file, not from where the tool was
    // started; an absolute one replaces base altogether. If it does not exist, the iterator below
    // throws.
    const fs::path dir = base / Value(values, "boot");
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            // The relative path keeps subdirectories in place on the partition. The content is
            // named by its host path here, while the built-in set carries its content as text.
            boot.files.push_back({.path = fs::relative(entry.path(), dir).string(),
                                  .hostSource = entry.path().string()});
        }
    }
}

void LaySizes(const Description &values, kelosim::ApplianceSpec *layout) {
    // One size serves both the disk partition and the array, so a RAID appliance has the same room
    // on either.
    const std::uint64_t systemMiB = MiB(values, "system_size", 512);
    layout->systemDisk->partitions[0].sizeMiB = systemMiB;
    if (Yes(values, "raid")) {
        // The system partition of a RAID model is the array, which the update measures and
        // mounts for the recovery copy.
        layout->bootPartitions.push_back({.name = "md0", .fsType = "ext4", .sizeMiB = systemMiB});
    }
    layout->volumes[0].sizeMiB = MiB(values, "volume_size", 1024);
}

// The release in the updater's directory on the volume, its programs executable.
void LayRelease(const std::string &releaseDir, kelosim::ApplianceSpec *layout) {
    // The whole tree goes in, subdirectories included, under the upd@te directory from which the
    // script starts the updater.
    for (const auto &entry : fs::recursive_directory_iterator(releaseDir)) {
        if (entry.is_regular_file()) {
            const std::string name = fs::relative(entry.path(), releaseDir).string();
            struct stat st {};
            // Only the owner's execute bit counts, and the host's exact mode is not kept: a
            // program of mode 0700 is laid down as 0755, a file of mode 0600 as 0644.
            const bool executable =
                stat(entry.path().c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
            layout->volumes[0].files.push_back(
                {.path = std::string("upd@te/") + name,
                 .hostSource = entry.path().string(),
                 .mode = static_cast<mode_t>(executable ? 0755 : 0644)});
        }
    }
}

// The installed packages, and the package tool that answers for them when there are any.
void LayPackages(const Description &values, const std::string &kelopkgStandin,
                 kelosim::ApplianceSpec *layout) {
    // Identifiers are separated by blanks: "A B" gives /var/packages/A/INFO and
    // /var/packages/B/INFO.
    std::istringstream packages(Value(values, "packages"));
    bool anyPackage = false;
    for (std::string id; packages >> id;) {
        layout->files.push_back(
            {.path = "/var/packages/" + id + "/INFO", .content = "package=\"" + id + "\"\n"});
        anyPackage = true;
    }
    if (anyPackage) {
        layout->files.push_back(
            {.path = "/usr/kelo/bin/kelopkg", .hostSource = kelopkgStandin, .mode = 0755});
    }
}

kelosim::ApplianceSpec DescribedAppliance(const Description &values,
                                          const std::string &applianceFile,
                                          const std::string &releaseDir,
                                          const std::string &kelopkgStandin) {
    // The steps change a copy of the standard layout, so whatever the description does not touch
    // keeps its standard value.
    kelosim::ApplianceSpec layout = kelosim::ApplianceSpec::Standard();
    LayInstalledSystem(values, &layout);
    LayBootPartition(values, fs::absolute(applianceFile).parent_path(), &layout);
    LaySizes(values, &layout);
    LayRelease(releaseDir, &layout);
    LayPackages(values, kelopkgStandin, &layout);
    return layout;
}

// A disk the report tells the changes of: its appliance path and what it is.
struct Disk {
    std::string path;
    std::string what;
};

// The order here is the order of the report and the summary. Snapshots and changes are matched to
// these disks by position, so one list has to serve the whole rehearsal. On a RAID model the array
// takes the place of the plain system partition, as LaySizes adds it.
std::vector<Disk> Disks(const Description &values) {
    return {{"/dev/keloboot1", "factory partition"},
            {"/dev/keloboot2", "boot partition"},
            {Yes(values, "raid") ? "/dev/md0" : "/dev/sda1", "system partition"},
            {"/volume1", "volume"}};
}

// Gives one snapshot a disk, in the order of disks. It reads the appliance's files through their
// host paths, so it needs nothing to run inside the appliance.
std::vector<Snapshot> SnapDisks(const kelosim::Appliance &appliance,
                                const std::vector<Disk> &disks) {
    std::vector<Snapshot> snapshots;
    for (const Disk &disk : disks) {
        snapshots.push_back(Snap(appliance.HostPath(disk.path + "/.")));
    }
    return snapshots;
}

kelosim::RunResult RunScript(kelosim::Appliance &appliance, const std::vector<std::string> &via) {
    // The last "sh" becomes the script's $0, and the words of via become its "$@". With via empty,
    // "$@" vanishes and the updater is started directly; with via {"env", "A=1"} the script runs
    // "env A=1 /volume1/upd@te/updater", for the prechecks with -p after it.
    std::vector<std::string> command = {"/bin/sh", "-c", kScript, "sh"};
    command.insert(command.end(), via.begin(), via.end());
    // The limit covers the whole script, prechecks and update together.
    return appliance.Run(command, {.timeout = std::chrono::seconds(900)});
}

// What the script said, besides the exit statuses (which go into the rehearsal itself).
struct ScriptAccount {
    std::string verdict;   // the prechecks' reason, a line each
    std::string timeline;  // the progress records with their times, a line each
    long elapsedMs = 0;
};

// Sorts the script's lines by their first word and skips those with another tag. The two exit
// statuses go straight into result; if the script ended before printing one, that field keeps the
// value it came with.
ScriptAccount ReadScriptOutput(const std::string &out, Rehearsal *result) {
    std::ostringstream timeline, verdict;
    ScriptAccount account;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        std::string rest;
        // Takes the rest of the line with its inner blanks, since a verdict is a sentence; only
        // the blanks before it are dropped.
        std::getline(words >> std::ws, rest);
        if (tag == "precheck") {
            // stoi throws when no number follows, which gives up this rehearsal.
            result->precheckStatus = std::stoi(rest);
        } else if (tag == "verdict") {
            verdict << "    " << rest << "\n";
        } else if (tag == "progress") {
            // "progress 1520 P:60" becomes "    +1520 ms  P:60".
            std::istringstream parts(rest);
            std::string ms, record;
            parts >> ms >> record;
            timeline << "    +" << ms << " ms  " << record << "\n";
        } else if (tag == "update") {
            // "update 0 48210" gives update status 0 and 48210 ms, counted from just before the
            // update started, so without the prechecks.
            std::istringstream parts(rest);
            parts >> result->updateStatus >> account.elapsedMs;
        }
    }
    account.verdict = verdict.str();
    account.timeline = timeline.str();
    return account;
}

// The report's head: the appliance, the prechecks' and the update's outcome, the timeline.
std::string Heading(const Description &values, const std::string &applianceFile,
                    const Rehearsal &result, const ScriptAccount &account) {
    std::ostringstream report;
    // Version 3, 1 and build 1200 read as "installed 3.1-1200". Zero from the prechecks is worded
    // here as "passed", while other statuses, and the update's in any case, get their words from
    // UPDTExitStatusMeaning. The verdict is already indented and ends its own lines, so it fits in
    // whole before the update's line, or adds nothing when empty.
    report << "== " << result.name << " (" << applianceFile << ")\n"
           << "installed " << Value(values, "majorversion") << "." << Value(values, "minorversion")
           << "-" << Value(values, "buildnumber") << ", " << Value(values, "unique")
           << (Value(values, "model").empty() ? "" : ", model " + Value(values, "model"))
           << ", RAID " << (Yes(values, "raid") ? "yes" : "no") << ", eMMC "
           << (Yes(values, "emmc") ? "yes" : "no") << "\n"
           << "prechecks (-p): exit " << result.precheckStatus << " ("
           << (result.precheckStatus == 0 ? "passed" : UPDTExitStatusMeaning(result.precheckStatus))
           << ")\n"
           << account.verdict << "update: exit " << result.updateStatus << " ("
           << UPDTExitStatusMeaning(result.updateStatus) << ") after " << account.elapsedMs
           << " ms\n"
           << "progress:\n"
           << account.timeline;
    return report.str();
}

// Each disk's changes, a line a file, "    (nothing)" for a disk the run left alone.
std::vector<std::string> DiskChanges(const std::vector<Snapshot> &before,
                                     const std::vector<Snapshot> &after) {
    std::vector<std::string> changes;
    // Both vectors must come from the same list of disks, as entry i of one is compared with entry
    // i of the other.
    for (std::size_t i = 0; i < before.size(); ++i) {
        changes.push_back(Changes(before[i], after[i]));
    }
    return changes;
}

std::string ChangesReport(const std::vector<Disk> &disks, const std::vector<std::string> &changes) {
    std::ostringstream report;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        // No line break is added after the changes, because Changes ends its text with one even
        // when nothing changed.
        report << disks[i].what << " " << disks[i].path << ":\n" << changes[i];
    }
    return report.str();
}

// "/dev/keloboot1 0, /dev/keloboot2 3, ...": how many files changed on each disk.
std::string ChangedCounts(const std::vector<Disk> &disks, const std::vector<std::string> &changes) {
    std::ostringstream changed;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const std::string &text = changes[i];
        // Each changed file is one line, so the line breaks are the count: two replaced files and
        // one added give 3. The "(nothing)" text has a line break as well and would count as 1,
        // hence the comparison below.
        const auto count = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
        changed << (i == 0 ? "" : ", ") << disks[i].path << " "
                << (text == "    (nothing)\n" ? 0 : count);
    }
    return changed.str();
}

// The update log and the syslog lines, indented.
std::string LogsReport(const kelosim::Appliance &appliance, const kelosim::RunResult &run) {
    std::ostringstream report;
    report << "update log:\n";
    // Read from the appliance after the run; an empty log leaves just its heading in the report.
    std::istringstream log(appliance.ReadFileOrEmpty("/var/log/keloupdate.log"));
    for (std::string line; std::getline(log, line);) {
        report << "    " << line << "\n";
    }
    report << "syslog:\n";
    for (const auto &message : run.Messages()) {
        report << "    " << message << "\n";
    }
    return report.str();
}

// One line without a line break at its end, which the caller adds when it prints the summaries
// together after the reports.
std::string Summary(const Rehearsal &result, const ScriptAccount &account,
                    const std::string &changed) {
    std::ostringstream summary;
    summary << result.name << ": prechecks " << result.precheckStatus << ", update "
            << result.updateStatus << " (" << UPDTExitStatusMeaning(result.updateStatus) << ") in "
            << account.elapsedMs << " ms; files changed: " << changed;
    return summary.str();
}

}  // namespace

Rehearsal Rehearse(const std::string &releaseDir, const std::string &applianceFile,
                   const std::string &kelopkgStandin, const std::vector<std::string> &via) {
    // Read first, so that a faulty description throws before an appliance is set up.
    const Description values = ReadDescription(applianceFile);
    Rehearsal result;
    result.name = ApplianceName(values, applianceFile);
    // Has to live until the end of the function: the second snapshot and the update log are still
    // read from it after the script has finished.
    kelosim::Appliance appliance(
        DescribedAppliance(values, applianceFile, releaseDir, kelopkgStandin));
    appliance.Run({"/bin/true"});  // the disks' content copied out, for the snapshot before
    const std::vector<Disk> disks = Disks(values);
    // Must follow the run above: files not yet copied out would be missing here and later be
    // reported as added by the update.
    const std::vector<Snapshot> before = SnapDisks(appliance, disks);
    const kelosim::RunResult run = RunScript(appliance, via);
    // Fills the statuses in result, which Heading and Summary read, so it comes before both.
    const ScriptAccount account = ReadScriptOutput(run.out, &result);
    // The second snapshot is taken here, once the script has ended, with the same disks in the
    // same order as the first.
    const std::vector<std::string> changes = DiskChanges(before, SnapDisks(appliance, disks));
    result.report = Heading(values, applianceFile, result, account) +
                    ChangesReport(disks, changes) + LogsReport(appliance, run);
    // Uses the same changes as the report, so the counts and the listed files agree.
    result.summary = Summary(result, account, ChangedCounts(disks, changes));
    return result;
}

}  // namespace release
