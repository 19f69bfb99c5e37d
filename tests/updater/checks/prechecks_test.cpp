// The precheck run, end to end: updater -p from the release directory of a simulated appliance,
// with the hard checks' blockers and the soft checks' findings laid into it, and the verdict
// file read afterwards.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/core.h"
#include "update_fixture.h"
#include "updater/checks/prechecks.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;
using kelosim::VolumeSpec;

// Where the program leaves its verdict. Some tests lay an old verdict here first, since a file
// that is absent at the start cannot show whether a run deletes it or leaves it alone.
constexpr char kVerdict[] = "/tmp/customized_reason";
// Relative, because files of a volume are given relative to its mount point; the same holds for
// kReleaseVersion. The paths that start with a slash belong in layout.files instead.
constexpr char kStrings[] = "upd@te/texts/enu/strings";
constexpr char kInstalledVersion[] = "/etc.defaults/VERSION";
constexpr char kReleaseVersion[] = "upd@te/VERSION";
constexpr char kLiveConf[] = "/etc/keloinfo.conf";
constexpr char kVolumeTable[] = "/run/kelostorage/volumetab";
constexpr char kClusterTool[] = "/var/packages/VirtHost/target/bin/keloccctool";
constexpr std::uint64_t kMiB = 1024 * 1024;
// The unit in which a tmpfs gives out space: a file of a few bytes still takes 4096 from what is
// available, which LunVolume has to allow for.
constexpr std::uint64_t kPage = 4096;

// Short texts, so that each verdict shows which texts it was made of.
const std::map<std::string, std::string> kTexts = {
    {"must_read_description_short", "NOTE"},
    {"not_enough_version", "Update to %s first"},
    {"vmm_incompatible_upgrade_suggest", "VMM-HARD"},
    {"full_volume_desc", "FULL"},
    {"ldap_with_kha_desc", "LDAP"},
    {"not_supported_pkg_for_kha", "Remove %s"},
    {"block_new_ovx_dr_desc", "DR"},
    {"incompatible_desc", "INCOMPATIBLE:"},
    {"never_support_desc", "NEVER:"},
    {"update_to_papyr3", "PAPYR3"},
    {"update_to_papyr3_and_replace_cloud", "PAPYR3+CLOUD"},
    {"vmm_will_enter_incompatible_after_update_desc", "VMM-SOFT"},
};
// The verdict that goes with exit status 0. The reason line is present even when there is nothing
// to say, so the comparison covers the whole file.
const std::string kClean = "leading_note=NOTE\ncan_continue=yes\nreason=\n";

// Nothing is escaped here, so a text must not hold a double quote or a line break. A key absent
// from the map gets no line at all, which is how a missing text is simulated.
std::string StringsFile(const std::map<std::string, std::string> &texts) {
    std::string content;
    for (const auto &[key, text] : texts) {
        content += key + "=\"" + text + "\"\n";
    }
    return content;
}

// A blocking verdict has no leading_note line, unlike the one built by Informed. Both come with
// exit status 62, so the status alone does not tell them apart; the verdict file does.
std::string Blocked(const std::string &reason) {
    return "can_continue=no\nreason=" + reason + "\n";
}
// The findings of the soft checks: the user is told something but may go on. In the tests each
// finding inside reason carries its own closing "<br>".
std::string Informed(const std::string &reason) {
    return "leading_note=NOTE\ncan_continue=yes\nreason=" + reason + "\n";
}

// The tests speak of a version as major * 100 + minor, so (6, 1, 7320) is version 601 with build
// 7320. The build phase stays the same throughout, as no test varies it.
std::string InstalledVersion(int major, int minor, int build) {
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"3\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\n";
}

// A clean installed system (nothing to check, nothing to tell) with the release in
// "/volume1/upd@te": its program, its VERSION and the texts above in English.
ApplianceSpec Clean() {
    ApplianceSpec layout;
    layout.files = {
        {.path = kInstalledVersion, .content = InstalledVersion(6, 2, 25556)},
        {.path = "/etc.defaults/keloinfo.conf", .content = updater_test::kInstalledInfo},
        {.path = kVolumeTable,
         .content = "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"},
    };
    // The release volume must stay at index 0, since SetTexts, ReleasePackagesKB and several cases
    // reach it as volumes[0]; further volumes are appended. Its 64 MiB also matter: packages of 64
    // MiB would need more than 128 MiB and can never fit, while packages of 1 MiB need just over 2
    // MiB.
    layout.volumes = {
        VolumeSpec{.fsType = "tmpfs",
                   .sizeMiB = 64,
                   .files = {
                       {.path = "upd@te/updater", .hostSource = UPDATER_BIN, .mode = 0755},
                       {.path = kReleaseVersion, .content = updater_test::kReleaseVersion},
                       {.path = kStrings, .content = StringsFile(kTexts)},
                   }}};
    return layout;
}

// Replaces the entry for a path instead of adding a second one, so the list never holds two
// contents for the path just set. Paths are compared as plain strings, and the replaced entry
// moves to the end of the list.
void Set(std::vector<FileSpec> &files, const FileSpec &file) {
    std::erase_if(files, [&](const FileSpec &f) { return f.path == file.path; });
    files.push_back(file);
}
void SetInstalled(ApplianceSpec &layout, int major, int minor, int build) {
    Set(layout.files,
        {.path = kInstalledVersion, .content = InstalledVersion(major, minor, build)});
}
// Writes the whole strings file anew, so texts must hold every text the case relies on; TextsWith
// and TextsWithout start from kTexts for that reason.
void SetTexts(ApplianceSpec &layout, const std::map<std::string, std::string> &texts) {
    Set(layout.volumes[0].files, {.path = kStrings, .content = StringsFile(texts)});
}
// Works on a copy, so kTexts stays the same for the cases that follow. A key that is already there
// gets the new text, a new key is added.
std::map<std::string, std::string> TextsWith(const std::string &key, const std::string &text) {
    auto texts = kTexts;
    texts[key] = text;
    return texts;
}
std::map<std::string, std::string> TextsWithout(const std::string &key) {
    auto texts = kTexts;
    texts.erase(key);
    return texts;
}

// ---- What the checks look at ------------------------------------------------------------------

// A VM-cluster member whose new version is incompatible (forced), with a cluster of three and
// its guests in the state the cluster tool's answer gives.
void VmCluster(ApplianceSpec &layout, int allStopped) {
    layout.files.push_back(
        {.path = "/usr/kelo/etc/ccc/cccinfo.conf", .content = "runccc=\"yes\"\n"});
    layout.files.push_back({.path = "/tmp/.ccc.force.incompatible.upgrade", .content = ""});
    // The tool answers through its exit status: 3 for the cluster size, allStopped for the guests,
    // 99 for a question it does not know. For allStopped the cases use 0 for stopped, 1 for not
    // healthy and 2 for guests running. The tool must stay the last file pushed, because one case
    // rewrites it through files.back().
    layout.files.push_back({.path = kClusterTool,
                            .content = "#!/bin/sh\ncase \"$1\" in\n--cluster-size) exit 3;;\n"
                                       "--is-all-vm-stop-in-cluster) exit " +
                                       std::to_string(allStopped) + ";;\nesac\nexit 99\n",
                            .mode = 0755});
}

// The active node of a running high-availability pair.
void ActivePair(ApplianceSpec &layout) {
    // Both markers are needed. With "/tmp/.ha.running" alone the node counts as passive and the
    // precheck does nothing, which APassiveNodeTouchesNothing relies on.
    layout.files.push_back({.path = "/tmp/.ha.running", .content = ""});
    layout.files.push_back({.path = "/tmp/ha_role_active", .content = ""});
}

void LdapServer(ApplianceSpec &layout, const char *autoStart) {
    // autoStart goes into the JSON as a string, so it is "yes" or "no" and not a boolean.
    layout.files.push_back({.path = "/usr/kelo/etc/keloservice.d/ldap-server.cfg",
                            .content = std::string(R"({"auto_start": ")") + autoStart +
                                       R"(", "init_job_map": {"upstart": ["ldap-server"]}})"});
}

// The package tool, and the packages it knows as installed.
void PackageTool(ApplianceSpec &layout, const std::vector<std::string> &installed) {
    // The real tool is copied in from the build, so installed packages have to look right to it:
    // each one gets an INFO file with a version. No "enabled" marker is written, hence the soft
    // checks do not list these packages.
    layout.files.push_back(
        {.path = "/usr/kelo/bin/kelopkg", .hostSource = KELOPKG_BIN, .mode = 0755});
    for (const auto &id : installed) {
        layout.files.push_back(
            {.path = "/var/packages/" + id + "/INFO", .content = "version=\"1.0-0100\"\n"});
    }
}

void DisasterRecovery(ApplianceSpec &layout) {
    // The setting goes into the live file under /etc, not into the one under /etc.defaults that
    // Clean lays out, so the two do not replace each other.
    layout.files.push_back({.path = kLiveConf, .content = "runsystemdr=\"yes\"\n"});
}

// "/volume2", a tmpfs of 101 MiB holding a LUN configuration at lunConfig (none when empty)
// and a filler that leaves exactly avail bytes of it available.
void LunVolume(ApplianceSpec &layout, const std::string &lunConfig, const std::string &config,
               std::uint64_t avail) {
    constexpr std::uint64_t kSize = 101 * kMiB;
    // The configuration is shorter than a page but costs a full one. For 100 MiB available on 101
    // MiB with a configuration, the filler is 1048576 - 4096 = 1044480 bytes, or 255 pages;
    // without a configuration it is 256 pages. avail must be a multiple of kPage and must leave
    // room for the configuration, otherwise the figure is off or the unsigned subtraction wraps
    // round.
    std::uint64_t used = kSize - avail - (lunConfig.empty() ? 0 : kPage);
    VolumeSpec volume{
        .mountPoint = "/volume2", .device = "/dev/md3", .fsType = "tmpfs", .sizeMiB = 101};
    volume.files.push_back({.path = "filler", .content = std::string(used, 'f')});
    if (!lunConfig.empty()) {
        volume.files.push_back({.path = lunConfig, .content = config});
    }
    layout.volumes.push_back(volume);
    // Set replaces the table as a whole, so the line of /volume1 has to be repeated beside the new
    // one for /volume2.
    Set(layout.files, {.path = kVolumeTable,
                       .content = "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                                  "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"});
}
// The section header is what makes this a LUN for the check: a configuration with just a name line
// and no section does not block.
constexpr char kLun[] = "[LUN-1]\nname=lun1\n";

// Lays the marker without an INFO file. The soft checks go by this marker: a package with INFO but
// no marker is not reported.
void EnabledPackage(ApplianceSpec &layout, const std::string &id) {
    layout.files.push_back({.path = "/var/packages/" + id + "/enabled", .content = ""});
}

void Papyr(ApplianceSpec &layout, const std::string &version, bool cloudSync) {
    // The cases report versions 1.2 and 2.5 and stay silent for 0.9, 3.0.1 and an empty version.
    // The version is written as given, so an empty string yields version="" rather than a file
    // without the key.
    layout.files.push_back(
        {.path = "/var/packages/SheetPad/INFO", .content = "version=\"" + version + "\"\n"});
    // The second package changes which text is shown, PAPYR3+CLOUD instead of PAPYR3. It causes no
    // finding of its own: with Papyr 3.0.1 or 0.9 the verdict stays clean.
    if (cloudSync) {
        layout.files.push_back(
            {.path = "/var/packages/SyncDepot/INFO", .content = "version=\"2.0\"\n"});
    }
}

void ReleasePackagesKB(ApplianceSpec &layout, long long kb) {
    std::string version = updater_test::kReleaseVersion;
    // 22 is the length of packageextractsize="0", 18 characters for the key and 4 for the rest.
    // The release VERSION must hold exactly that text; if it is not found, replace throws
    // std::out_of_range and the test fails at once.
    version.replace(version.find("packageextractsize=\"0\""), 22,
                    "packageextractsize=\"" + std::to_string(kb) + "\"");
    Set(layout.volumes[0].files, {.path = kReleaseVersion, .content = version});
}

// ---- Running it --------------------------------------------------------------------------------

// updater -p from the release directory, after a shell command of the test's (in a subshell of
// its own, so that it leaves the command line alone).
RunResult Precheck(Appliance &appliance, const std::vector<std::string> &args = {},
                   const std::string &before = "") {
    // The first argument after the script becomes $0, here the updater, and the rest, starting
    // with -p, become "$@". The quotes keep an empty argument alive, which the empty language code
    // needs. exec puts the updater in the shell's place, so the exit status is the updater's own.
    // What the command in before prints comes first in the captured output.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", (before.empty() ? "" : "(" + before + ")\n") + "exec \"$0\" \"$@\"",
        updater_test::kUpdaterInRelease, "-p"};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv);
}

// True when one of the prechecks' files logged a message that begins with text.
bool LoggedByChecks(const RunResult &r, const std::string &text) {
    // Group 3 is the message after the source file and position. The digits are matched loosely so
    // that moving code in the checks does not break the tests, while the file name keeps a message
    // from another part of the program from counting.
    static const std::regex prefix(R"((prechecks(_hard|_soft|_texts)?|volume_room)\.cpp:\d+ (.*))");
    for (const auto &message : r.Messages(LOG_ERR)) {
        std::smatch match;
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" test. An expected text can therefore stop before a variable tail, as "Failed to
        // find key [0x2000 " does.
        if (std::regex_match(message, match, prefix) && match[3].str().rfind(text, 0) == 0) {
            return true;
        }
    }
    return false;
}

// One run and its expected outcome. lay receives a fresh clean system and adds what the case is
// about.
struct Case {
    const char *name;
    std::function<void(ApplianceSpec &)> lay;
    int status;
    std::string verdict;
    std::string logged;  // a whole message of the checks, or empty
};

void RunCases(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own clean layout and its own appliance, so files and verdicts
        // of one case cannot reach the next. The checks are EXPECT, so a failing case does not
        // stop the others.
        ApplianceSpec layout = Clean();
        c.lay(layout);
        Appliance appliance(layout);
        RunResult r = Precheck(appliance);
        EXPECT_EQ(r.ExitCode(), c.status) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), c.verdict);
        // The logged text is compared as a beginning. An empty one asserts nothing, so a case that
        // leaves it empty does not claim that the checks were silent.
        if (!c.logged.empty()) {
            EXPECT_TRUE(LoggedByChecks(r, c.logged)) << ::testing::PrintToString(r.Messages());
        }
    }
}

// ---- The hard checks ---------------------------------------------------------------------------

TEST(PrechecksHard, EachBlocksWithItsReasonAndItsNeighbourPasses) {
    // Cases come in groups that differ in one condition, so that each condition is shown to be
    // necessary. Stopped guests still end with 62: the hard check lets them pass, and the soft
    // check then reports the cluster member.
    RunCases({
        {"VM cluster not healthy", [](auto &l) { VmCluster(l, 1); }, 62, Blocked("VMM-HARD"),
         "vmm related check fail 1."},
        {"VM cluster guests running", [](auto &l) { VmCluster(l, 2); }, 62, Blocked("VMM-HARD"),
         "vmm related check fail 2."},
        {"VM cluster guests stopped", [](auto &l) { VmCluster(l, 0); }, 62,
         Informed("VMM-SOFT<br>"), ""},
        {"VM cluster tool answers nothing known",
         [](auto &l) {
             // back() is the tool only because VmCluster pushes it last; a file pushed between
             // these two lines would be overwritten in its place.
             VmCluster(l, 0);
             l.files.back().content = "#!/bin/sh\nexit 0\n";  // a cluster size of 0: unknown
         },
         62, Informed("VMM-SOFT<br>"), "Unknown error -1 when precheck"},
        {"DR running", DisasterRecovery, 62, Blocked("DR<br>"),
         "Failed to upgrade due to some reason in VaultDR."},
        {"DR running, check skipped",
         [](auto &l) {
             // An ordinary marker, with no owner given, turns the check off. The next two cases
             // change just the kind or the owner of the marker, and the block returns.
             DisasterRecovery(l);
             l.files.push_back({.path = "/tmp/.skip_dr_upgrade_check", .content = ""});
         },
         0, kClean, ""},
        {"DR running, skip marker a link to root's file",
         [](auto &l) {
             // The target exists and is the system's own file, so a check that followed the link
             // would accept it. The expected block shows that the link itself is judged.
             DisasterRecovery(l);
             l.files.push_back(
                 {.path = "/tmp/.skip_dr_upgrade_check", .symlinkTarget = "/etc.defaults/VERSION"});
         },
         62, Blocked("DR<br>"), "Failed to upgrade due to some reason in VaultDR."},
        {"DR running, skip marker of another user",
         [](auto &l) {
             DisasterRecovery(l);
             l.files.push_back(
                 {.path = "/tmp/.skip_dr_upgrade_check", .content = "", .owner = 65534});
         },
         62, Blocked("DR<br>"), "Failed to upgrade due to some reason in VaultDR."},
        {"pair with the conflicting package",
         [](auto &l) {
             ActivePair(l);
             PackageTool(l, {"ScaleWeave"});
         },
         62, Blocked("Remove ScaleWeave"), "Failed to check if any conflict pkg exists."},
        {"pair without it",
         [](auto &l) {
             // MarvelCrate is also on the soft checks' list of incompatible packages, but
             // PackageTool does not enable it, so the run stays clean and the case concerns the
             // conflict check alone.
             ActivePair(l);
             PackageTool(l, {"MarvelCrate"});
         },
         0, kClean, ""},
        {"conflicting package without a pair", [](auto &l) { PackageTool(l, {"ScaleWeave"}); }, 0,
         kClean, ""},
        {"pair, directory server on, build 15016",
         [](auto &l) {
             // The directory server check needs three things at once: a pair, the server set to
             // start, and a build of at most 15016. This case has all three, and the four after it
             // each remove one or show the boundary. Build 15016 is well above 7321, so the
             // version check does not interfere.
             ActivePair(l);
             LdapServer(l, "yes");
             SetInstalled(l, 6, 2, 15016);
         },
         62, Blocked("LDAP<br>"), "Failed to check ldap server enable state."},
        {"pair, directory server on, build 15017",
         [](auto &l) {
             ActivePair(l);
             LdapServer(l, "yes");
             SetInstalled(l, 6, 2, 15017);
         },
         0, kClean, ""},
        {"pair, directory server off, build 15016",
         [](auto &l) {
             ActivePair(l);
             LdapServer(l, "no");
             SetInstalled(l, 6, 2, 15016);
         },
         0, kClean, ""},
        {"directory server on without a pair, build 15016",
         [](auto &l) {
             LdapServer(l, "yes");
             SetInstalled(l, 6, 2, 15016);
         },
         0, kClean, ""},
        {"the first failing check decides",
         [](auto &l) {
             // Three checks would fail here, the cluster, the version and DR, and just the first
             // gives the reason. Together with the next case this fixes the order: cluster, then
             // version, then DR.
             VmCluster(l, 2);
             SetInstalled(l, 6, 0, 7000);
             DisasterRecovery(l);
         },
         62, Blocked("VMM-HARD"), "vmm related check fail 2."},
        {"a version too old comes before DR",
         [](auto &l) {
             SetInstalled(l, 6, 0, 7000);
             DisasterRecovery(l);
         },
         62, Blocked("Update to OVX 6.0-7321 first"), "Version not enough"},
    });
}

TEST(PrechecksHard, AVersionTooOldNamesTheReleaseToInstallFirst) {
    struct Row {
        const char *name;
        int major, minor, build;
        const char *reason;  // empty: passes
    };
    // The version is looked at first: 200 leads to 2.1, 201 and 402 to 4.3, 403 and 499 to 5.0.
    // From 500 on the build decides: 5564 leads to 5.2-5565, 5565 and 7320 to 6.0-7321, and 7321
    // passes. So 4.2 with build 7000 is still sent to 4.3, and 6.1 with build 7320 is sent to
    // 6.0-7321 although its version number is higher.
    const Row rows[] = {
        {"build 7321 passes", 6, 0, 7321, ""},
        {"build 7320, version 601", 6, 1, 7320, "Update to OVX 6.0-7321 first"},
        {"build 5565, version 600", 6, 0, 5565, "Update to OVX 6.0-7321 first"},
        {"build 5564, version 600", 6, 0, 5564, "Update to OVX 5.2-5565 first"},
        {"build 5000, version 502", 5, 2, 5000, "Update to OVX 5.2-5565 first"},
        {"version 500", 5, 0, 7000, "Update to OVX 6.0-7321 first"},
        {"version 499", 4, 99, 7000, "Update to OVX 5.0 first"},
        {"version 403", 4, 3, 4000, "Update to OVX 5.0 first"},
        {"version 402", 4, 2, 7000, "Update to OVX 4.3 first"},
        {"version 201", 2, 1, 3000, "Update to OVX 4.3 first"},
        {"version 200", 2, 0, 7000, "Update to OVX 2.1 first"},
    };
    std::vector<Case> cases;
    for (const auto &row : rows) {
        // *row.reason is the first character, so an empty reason means a row that passes. The
        // lambda keeps its own copy of the row because it runs later, in RunCases. The expected
        // log shows the computed version: 6 and 1 give orgOVXVersion=601.
        cases.push_back(
            {row.name, [row](auto &l) { SetInstalled(l, row.major, row.minor, row.build); },
             *row.reason ? 62 : 0, *row.reason ? Blocked(row.reason) : kClean,
             *row.reason ? "orgOVXVersion=" + std::to_string(row.major * 100 + row.minor) : ""});
    }
    cases.push_back({"the system's own os name",
                     [](auto &l) {
                         SetInstalled(l, 6, 1, 7320);
                         // The name in front of the release comes from os_name in this file: with
                         // KeloNAS there, the same release is called KeloNAS 6.0-7321 instead of
                         // OVX 6.0-7321.
                         Set(l.files,
                             {.path = "/etc.defaults/keloinfo.conf",
                              .content = "unique=\"kelo_x86_ovx1000\"\nos_name=\"KeloNAS\"\n"});
                     },
                     62, Blocked("Update to KeloNAS 6.0-7321 first"), "Version not enough"});
    cases.push_back({"no text for it: the release alone is the reason",
                     [](auto &l) {
                         // Without the text the value that would have filled its %s is shown by
                         // itself, so the user still learns which release to install.
                         SetInstalled(l, 6, 1, 7320);
                         SetTexts(l, TextsWithout("not_enough_version"));
                     },
                     62, Blocked("OVX 6.0-7321"), "Version not enough"});
    cases.push_back({"an unreadable installed version writes no verdict",
                     [](auto &l) {
                         // Minor version and build are left out. The run still fails with 62, so a
                         // caller must be ready for that status without any verdict to show.
                         Set(l.files,
                             {.path = kInstalledVersion, .content = "majorversion=\"6\"\n"});
                     },
                     62, "", "Failed to parse version to update"});
    RunCases(cases);
}

// The LUN configurations are examined on a volume with at most 100 MiB available. A tmpfs
// counts its space in pages: "one page more" is the least that can be more; the run itself
// prints what the volume has available, so each boundary is the one the program sees.
TEST(PrechecksHard, ALunOnAVolumeWithAtMost100MiBAvailableBlocks) {
    struct Row {
        const char *name;
        std::string config;
        std::string content;
        std::uint64_t avail;
        bool blocks;
    };
    // The pairs on either side of the boundary use the same LUN and differ by one page, 104857600
    // against 104861696 bytes. The last two rows have little space but no LUN, so lack of space by
    // itself does not block.
    const Row rows[] = {
        {"target LUN, exactly 100 MiB", "@iSCSITrg/iscsi_lun.conf", kLun, 100 * kMiB, true},
        {"LUN of the old layout, exactly 100 MiB", "@iSCSI/LUN/iscsi_lun.conf", kLun, 100 * kMiB,
         true},
        {"target LUN, one page more", "@iSCSITrg/iscsi_lun.conf", kLun, 100 * kMiB + kPage, false},
        {"LUN of the old layout, one page more", "@iSCSI/LUN/iscsi_lun.conf", kLun,
         100 * kMiB + kPage, false},
        {"a configuration without a section", "@iSCSITrg/iscsi_lun.conf", "name=lun1\n", 100 * kMiB,
         false},
        {"no LUN configuration", "", "", 100 * kMiB, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApplianceSpec layout = Clean();
        LunVolume(layout, row.config, row.content, row.avail);
        Appliance appliance(layout);
        // stat gives the available blocks and the block size, and their product is the number of
        // bytes. As the output must equal that number and a line break exactly, this also shows
        // that the updater prints nothing to standard output.
        RunResult r =
            Precheck(appliance, {}, "set -- $(stat -f -c '%a %S' /volume2); echo $(( $1 * $2 ))");
        EXPECT_EQ(r.out, std::to_string(row.avail) + "\n");
        EXPECT_EQ(r.ExitCode(), row.blocks ? 62 : 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict),
                  row.blocks ? Blocked("FULL<br>[/volume2]") : kClean);
        // Compared with row.blocks instead of merely expected, so that a passing row also proves
        // the message was not logged. The same goes for the message after it.
        EXPECT_EQ(LoggedByChecks(r, "Out of free space for iSCSI LUN updater. root path: /volume2"),
                  row.blocks);
        EXPECT_EQ(
            LoggedByChecks(r, "Failed to pass free volume space hard check for iSCSI LUN updater."),
            row.blocks);
    }
}

// ---- The soft checks ---------------------------------------------------------------------------

const std::string kMarvel = "<li style=\"list-style-position: inside;\">MarvelCrate</li>";
const std::string kYNimbus = "<li style=\"list-style-position: inside;\">yNimbus</li>";
// The user sees a display name, not the package id: EpochSave is shown as "Epoch Save", and
// GateWarden below as "Gate Warden".
const std::string kEpoch = "<li style=\"list-style-position: inside;\">Epoch Save</li>";
const std::string kWarden = "<li style=\"list-style-position: inside;\">Gate Warden</li>";

TEST(PrechecksSoft, FindingsAloneAndTogetherInTheirOrder) {
    RunCases({
        {"clean", [](auto &) {}, 0, kClean, ""},
        {"incompatible packages",
         [](auto &l) {
             // Laid in the opposite order to the one expected in the verdict, so the order there
             // cannot come from the order in which the markers were made. The never-supported
             // packages below are laid the same way.
             EnabledPackage(l, "yNimbus");
             EnabledPackage(l, "MarvelCrate");
         },
         62, Informed("INCOMPATIBLE:" + kMarvel + kYNimbus + "<br>"),
         "Inform user or block update flow"},
        {"never-supported packages",
         [](auto &l) {
             EnabledPackage(l, "GateWarden");
             EnabledPackage(l, "EpochSave");
         },
         62, Informed("NEVER:" + kEpoch + kWarden + "<br>"), ""},
        {"a package installed but not enabled",
         [](auto &l) {
             l.files.push_back(
                 {.path = "/var/packages/yNimbus/INFO", .content = "version=\"1\"\n"});
         },
         0, kClean, ""},
        {"both package lists",
         [](auto &l) {
             // The never-supported package is laid first but reported second. Each list ends with
             // its own "<br>".
             EnabledPackage(l, "EpochSave");
             EnabledPackage(l, "MarvelCrate");
         },
         62, Informed("INCOMPATIBLE:" + kMarvel + "<br>NEVER:" + kEpoch + "<br>"), ""},
        {"no internal volume with room", [](auto &l) { ReleasePackagesKB(l, 64 * 1024); }, 62,
         Informed("FULL<br>"), "CheckPackageSizeFullVolume, err=-1"},
        {"an internal volume with room", [](auto &l) { ReleasePackagesKB(l, 1024); }, 0, kClean,
         "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
        {"only an external volume",
         [](auto &l) {
             // The same 64 MiB of packages bring the FULL finding when /volume1 is a writable
             // tmpfs. Here no internal volume is left to judge, and the outcome is no finding.
             ReleasePackagesKB(l, 64 * 1024);
             // Not a place for the packages; a block device, so that it holds the release.
             l.volumes[0].fsType = "ext4";
             l.volumes[0].readOnly = true;
             // Its 200 MiB are more than twice the 64 MiB of packages, so a lack of room there
             // cannot be what decides this case.
             l.volumes.push_back({.mountPoint = "/volumeUSB1",
                                  .device = "/dev/sdq1",
                                  .fsType = "tmpfs",
                                  .sizeMiB = 200});
         },
         0, kClean, "CheckPackageSizeFullVolume, err=0"},
        {"Papyr 2.5", [](auto &l) { Papyr(l, "2.5", false); }, 62, Informed("PAPYR3<br>"), ""},
        {"Papyr 2.5 with SyncDepot", [](auto &l) { Papyr(l, "2.5", true); }, 62,
         Informed("PAPYR3+CLOUD<br>"), ""},
        {"Papyr 3.0.1", [](auto &l) { Papyr(l, "3.0.1", true); }, 0, kClean, ""},
        {"Papyr 0.9", [](auto &l) { Papyr(l, "0.9", true); }, 0, kClean, ""},
        {"Papyr without a version", [](auto &l) { Papyr(l, "", false); }, 0, kClean, ""},
        {"VM cluster member", [](auto &l) { VmCluster(l, 0); }, 62, Informed("VMM-SOFT<br>"), ""},
        {"everything together",
         [](auto &l) {
             // The guests are stopped on purpose: with running guests the hard check would block
             // and none of the soft findings would appear. The expected reason has the findings in
             // the order packages, space, Papyr, cluster, which is not the order they are laid in.
             VmCluster(l, 0);
             Papyr(l, "1.2", false);
             ReleasePackagesKB(l, 64 * 1024);
             EnabledPackage(l, "FarDiskVault");
             EnabledPackage(l, "yNimbus");
         },
         62,
         Informed("INCOMPATIBLE:" + kYNimbus +
                  "<br>NEVER:<li style=\"list-style-position: inside;\">FarDisk Vault</li><br>"
                  "FULL<br>PAPYR3<br>VMM-SOFT<br>"),
         "Inform user or block update flow"},
        {"an unreadable release version writes no verdict",
         [](auto &l) {
             // The file can be read but lacks the version keys. As with an unreadable installed
             // version, the run ends with 62 and no verdict.
             Set(l.volumes[0].files, {.path = kReleaseVersion, .content = "unique=\"x\"\n"});
         },
         62, "", "Failed to get patch info, errorNum = 7"},
        {"a missing leading note leaves it empty",
         [](auto &l) { SetTexts(l, TextsWithout("must_read_description_short")); }, 0,
         "leading_note=\ncan_continue=yes\nreason=\n", "Failed to find key [0x2000 "},
    });
}

// The volume's available space is read inside the run, and the release's package size set
// against it, so the boundary is the one the program sees (a tmpfs counts in 4 KiB pages).
TEST(PrechecksSoft, AnInternalVolumeNeedsMoreThanTwiceThePackagesAvailable) {
    struct Row {
        const char *name;
        int belowHalf;  // package KB = available KB / 2 - this
        bool informs;
    };
    // With 60000 KB available, the first row sets the packages to 30000 KB; twice that is 60000,
    // which is not less than what is available, so the user is informed. The second sets 29999 KB,
    // twice that is 59998, and the run is clean.
    const Row rows[] = {
        {"exactly twice the packages available", 0, true},
        {"2 KB more than twice the packages", 1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Appliance appliance(Clean());
        // Rewriting VERSION could itself change the available space, so the space is measured
        // again afterwards, and "moved" is printed if it differs. The release volume is a tmpfs
        // with 4 KiB pages, so the KB figure is a multiple of 4 and halving it loses nothing.
        const std::string before =
            "V=/volume1/upd@te/VERSION; set -- $(stat -f -c '%a %S' /volume1); "
            "kb=$(( $1 * $2 / 1024 )); echo $kb; "
            "sed -i \"s/^packageextractsize=.*/packageextractsize=\\\"$(( kb / 2 - " +
            std::to_string(row.belowHalf) +
            " ))\\\"/\" $V; "
            "set -- $(stat -f -c '%a %S' /volume1); [ $(( $1 * $2 / 1024 )) = $kb ] || echo moved";
        RunResult r = Precheck(appliance, {}, before);
        // Accepts a single number and nothing more. An added "moved" fails here, which tells a
        // disturbed measurement apart from a wrong verdict.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\n"))) << r.out;
        EXPECT_EQ(r.ExitCode(), row.informs ? 62 : 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), row.informs ? Informed("FULL<br>") : kClean);
        EXPECT_TRUE(LoggedByChecks(
            r, std::string("CheckPackageSizeFullVolume, err=") + (row.informs ? "-1" : "0")));
    }
}

// ---- Texts and languages -----------------------------------------------------------------------

// The release's own sample texts, as the user reads them in each language.
std::string SampleText(const std::string &language, const std::string &key) {
    // Read from the source tree on the host, not from the appliance, so the expected text follows
    // the sample files when these are edited.
    std::string path =
        kelosim::SourceDir() + "/tools/sample/release/texts/" + language + "/strings";
    char text[1024] = {};
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // zeroed buffer keeps the returned string well defined if the lookup writes nothing.
    EXPECT_GT(TLIBCFileGetKeyValue(path.c_str(), key.c_str(), text, sizeof text, 0), 1)
        << path << " " << key;
    return text;
}

ApplianceSpec WithSampleTexts() {
    ApplianceSpec layout = Clean();
    for (const char *language : {"enu", "ger"}) {
        // For "enu" this replaces the short texts of Clean; for "ger" it adds a file. From here on
        // kTexts no longer describes what the release says.
        Set(layout.volumes[0].files,
            {.path = std::string("upd@te/texts/") + language + "/strings",
             .hostSource =
                 kelosim::SourceDir() + "/tools/sample/release/texts/" + language + "/strings"});
    }
    return layout;
}

TEST(PrechecksTexts, TheVerdictSpeaksTheChosenLanguage) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *language;
    };
    const Row rows[] = {
        {"default", {}, "enu"},
        {"German", {"-l", "ger"}, "ger"},
        {"English by name", {"-l", "enu"}, "enu"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApplianceSpec layout = WithSampleTexts();
        SetInstalled(layout, 6, 1, 7320);
        Appliance appliance(layout);
        RunResult r = Precheck(appliance, row.args);
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        std::string text = SampleText(row.language, "not_enough_version");
        // The sample text must contain %s, otherwise find returns npos and replace throws. The
        // rest of the text is compared as the file has it.
        text.replace(text.find("%s"), 2, "OVX 6.0-7321");
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), Blocked(text));
        // And the soft verdict with its leading note.
        appliance.WriteFile({.path = kInstalledVersion, .content = InstalledVersion(6, 2, 25556)});
        // The same appliance is used again: the newer version written just before lifts the block,
        // and this marker gives the soft checks one finding. The second verdict has to replace the
        // first completely.
        appliance.WriteFile({.path = "/var/packages/yNimbus/enabled", .content = ""});
        r = Precheck(appliance, row.args);
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict),
                  "leading_note=" + SampleText(row.language, "must_read_description_short") +
                      "\ncan_continue=yes\nreason=" +
                      SampleText(row.language, "incompatible_desc") + kYNimbus + "<br>\n");
    }
}

// A code is a directory name of the release's texts: anything else keeps "enu". A code that
// climbs out of the texts would read "/volume1/p/strings", laid here with a text of its own.
TEST(PrechecksTexts, ALanguageCodeOtherThanANameKeepsEnglish) {
    struct Row {
        const char *name;
        std::string code;
        std::string refused;  // the code as logged when refused, else empty
    };
    // "../../p" is exactly 7 characters, so it survives the cut whole and would lead from
    // upd@te/texts up to /volume1/p. "en/../enu" is cut first and refused as "en/../e". An empty
    // code also keeps English but is not logged as invalid.
    const Row rows[] = {
        {"climbing out of the texts", "../../p", "../../p"},
        {"a path inside them", "en/../enu", "en/../e"},
        {"a blank", "e nu", "e nu"},
        {"a dot", "enu.", "enu."},
        {"empty", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApplianceSpec layout = Clean();
        SetInstalled(layout, 6, 1, 7320);
        // If this file were read, the reason would be "OUTSIDE OVX 6.0-7321", so the verdict shows
        // which strings file was used. The old installed version is there to make a text appear at
        // all.
        layout.volumes[0].files.push_back(
            {.path = "p/strings",
             .content = StringsFile(TextsWith("not_enough_version", "OUTSIDE %s"))});
        Appliance appliance(layout);
        RunResult r = Precheck(appliance, {"-l", row.code});
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), Blocked("Update to OVX 6.0-7321 first"));
        EXPECT_EQ(r.Logged("updater: invalid language ["), !row.refused.empty());
        if (!row.refused.empty()) {
            EXPECT_TRUE(r.Logged("updater: invalid language [" + row.refused + "], keep [enu]"))
                << ::testing::PrintToString(r.Messages());
        }
    }
}

TEST(PrechecksTexts, ALanguageWithoutStringsWritesNoVerdict) {
    struct Row {
        const char *name;
        std::string code;
        std::string path;  // of the strings file looked for
    };
    // Both codes are well formed, so they are accepted and not replaced by "enu"; the failure
    // comes when the strings file is opened. "abcdefghij" becomes "abcdefg" in the path.
    const Row rows[] = {
        {"a language the release lacks", "fra", "/volume1/upd@te/texts/fra/strings"},
        {"a long code is cut to 7 characters", "abcdefghij",
         "/volume1/upd@te/texts/abcdefg/strings"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApplianceSpec layout = Clean();
        // The old verdict makes the later check meaningful: the file must be gone, so the run
        // removes a stale verdict even when it cannot write a new one.
        layout.files.push_back({.path = kVerdict, .content = Blocked("from an earlier run")});
        Appliance appliance(layout);
        RunResult r = Precheck(appliance, {"-l", row.code});
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        EXPECT_FALSE(appliance.Exists(kVerdict));
        EXPECT_TRUE(LoggedByChecks(r, "Failed to get strings! " + row.path + "[0x0700 "))
            << ::testing::PrintToString(r.Messages());
    }
}

// A text that shows a value holds one "%s"; written otherwise it is shown as it stands, never
// taken as a format.
TEST(PrechecksTexts, AFormatTextWithAnythingButOneValueIsShownAsItStands) {
    struct Row {
        const char *name;
        std::string text;
        std::string reason;
        bool faulted;
    };
    // In an accepted text "%%" turns into one percent sign; in a refused one nothing is converted,
    // so "First %s.%n" reaches the user with both sequences intact. faulted says whether the
    // complaint about the text must be logged.
    const Row rows[] = {
        {"one value", "First %s.", "First OVX 6.0-7321.", false},
        {"one value and a percent sign", "100%% sure: %s", "100% sure: OVX 6.0-7321", false},
        {"a write conversion", "First %s.%n", "First %s.%n", true},
        {"a number conversion", "Build %d: %s", "Build %d: %s", true},
        {"two values", "%s then %s", "%s then %s", true},
        {"no value", "Update first.", "Update first.", true},
        {"a lone percent sign at the end", "First %s %", "First %s %", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApplianceSpec layout = Clean();
        SetInstalled(layout, 6, 1, 7320);
        // The same text where the pair's conflicting packages are named.
        auto texts = TextsWith("not_enough_version", row.text);
        // The first run blocks on the version and uses not_enough_version, the second blocks on
        // the package conflict and uses this key. One row thus covers both places where a value is
        // put into a text.
        texts["not_supported_pkg_for_kha"] = row.text;
        SetTexts(layout, texts);
        Appliance appliance(layout);
        RunResult r = Precheck(appliance);
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), Blocked(row.reason));
        EXPECT_EQ(LoggedByChecks(r, "Text [not_enough_version] is not a format of one %s"),
                  row.faulted);

        // The version check comes before the conflict check, so the version has to pass now or the
        // second run would stop at the same reason as the first.
        appliance.WriteFile({.path = kInstalledVersion, .content = InstalledVersion(6, 2, 25556)});
        appliance.WriteFile({.path = "/tmp/.ha.running", .content = ""});
        appliance.WriteFile({.path = "/tmp/ha_role_active", .content = ""});
        appliance.WriteFile(
            {.path = "/usr/kelo/bin/kelopkg", .hostSource = KELOPKG_BIN, .mode = 0755});
        appliance.WriteFile(
            {.path = "/var/packages/ScaleWeave/INFO", .content = "version=\"2\"\n"});
        r = Precheck(appliance);
        EXPECT_EQ(r.ExitCode(), 62) << r.err;
        std::string reason = row.reason;
        if (!row.faulted) {
            // 12 is the length of "OVX 6.0-7321". Rows that are not faulted contain it, so find
            // succeeds; faulted rows never had the value put in, and their reason is the same in
            // both runs.
            reason.replace(reason.find("OVX 6.0-7321"), 12, "ScaleWeave");
        }
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), Blocked(reason));
        EXPECT_EQ(LoggedByChecks(r, "Text [not_supported_pkg_for_kha] is not a format of one %s"),
                  row.faulted);
    }
}

TEST(PrechecksTexts, ExpandOneValueCutsAtTheBuffer) {
    struct Row {
        const char *name;
        const char *text;
        std::size_t size;
        bool expanded;
        const char *result;
    };
    // size counts the terminating zero: with 4 there is room for "aVA", with 9 for 8 of the 9
    // characters of "aVALUEbcd", with 1 for the zero alone. A cut result still returns true; false
    // is for a text that is not a format of one value, and then the buffer is not written to.
    const Row rows[] = {
        {"fits", "a%sb", 16, true, "aVALUEb"},
        {"cut inside the value", "a%sb", 4, true, "aVA"},
        {"cut inside the literal after it", "a%sbcd", 9, true, "aVALUEbc"},
        {"percent signs around", "%%%s%%", 16, true, "%VALUE%"},
        {"only one byte of room", "%s", 1, true, ""},
        {"a percent sign before the end", "%s%", 16, false, "untouched"},
        {"a conversion with a width", "%5s", 16, false, "untouched"},
    };
    for (const auto &row : rows) {
        // The starting text does two jobs. It shows that a refused text leaves the buffer alone,
        // and it exposes a missing terminating zero: an unterminated "aVA" would read "aVAouched".
        // No row's size may exceed these 32 bytes.
        char buffer[32] = "untouched";
        EXPECT_EQ(prechecks::ExpandOneValue(row.text, "VALUE", buffer, row.size), row.expanded)
            << row.name;
        EXPECT_STREQ(buffer, row.result) << row.name;
    }
}

// ---- The run as a whole ------------------------------------------------------------------------

// The passive node of a pair checks nothing and touches nothing: "/tmp" reads the same
// before and after, names, sizes and times, though the run would block and lacks its texts.
TEST(PrechecksRun, APassiveNodeTouchesNothing) {
    ApplianceSpec layout = Clean();
    // The running marker without the active one makes this the passive node. DR, the old version
    // and the language "fra" would each leave a trace on another node, so an unchanged /tmp means
    // that the checks were not reached.
    layout.files.push_back({.path = "/tmp/.ha.running", .content = ""});
    layout.files.push_back({.path = kVerdict, .content = Blocked("from the last run")});
    DisasterRecovery(layout);
    SetInstalled(layout, 6, 1, 7320);
    Appliance appliance(layout);
    const std::string list = "ls -la --full-time /tmp";
    // The listing is taken before the updater starts and ends with "----". Anything the updater
    // printed would follow that mark and break the comparison below.
    RunResult r = Precheck(appliance, {"-l", "fra"}, list + "; echo ----");
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(appliance.ReadFileOrEmpty(kVerdict), Blocked("from the last run"));
    RunResult after = appliance.Run({"/bin/sh", "-c", list});
    // The listing includes /tmp itself, whose time changes when a file is created or removed in
    // it, so even a temporary file deleted again would show.
    EXPECT_EQ(r.out, after.out + "----\n");
    EXPECT_FALSE(r.Logged("prechecks"));
}

TEST(PrechecksRun, AVerdictThatCannotBeWrittenIsLoggedAndTheOutcomeStands) {
    ApplianceSpec layout = Clean();
    DisasterRecovery(layout);
    // A file below the verdict's path makes that path a directory, and one that is not empty, so
    // it can neither be written as a file nor be removed by a plain delete.
    layout.files.push_back({.path = std::string(kVerdict) + "/held", .content = ""});
    Appliance appliance(layout);
    RunResult r = Precheck(appliance);
    // The block by DR still gives 62. The caller learns the outcome from the status even though
    // there is no verdict file to read.
    EXPECT_EQ(r.ExitCode(), 62) << r.err;
    EXPECT_TRUE(LoggedByChecks(r, "Failed to set key value [0x0900 "))
        << ::testing::PrintToString(r.Messages());
    EXPECT_TRUE(LoggedByChecks(r, "Failed to upgrade due to some reason in VaultDR."));
}

}  // namespace
