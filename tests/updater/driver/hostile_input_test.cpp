// Hostile inputs, end to end: release files, checksum lists, texts, options and names planted
// at the program's fixed paths, each given to the real binary in the simulated appliance (the
// sanitizer build runs the same table). Nothing runs that should not (a canary file), nothing
// is written through a link (its target keeps its bytes), the boot partition keeps the old or
// the new set, and a refusal says why in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "interruption_fixture.h"
#include "update_fixture.h"

namespace {

using namespace updater_test;

// What a shell would run from a name, if the program ever handed one to a shell.
const std::string kCanary = "/tmp/pwned";
const std::string kInjection = "$(touch /tmp/pwned)`touch /tmp/pwned`;touch /tmp/pwned";
// A file of the appliance's own that a planted link points at.
const std::string kVictim = "/etc/victim";
const std::string kVictimText = "the victim's own bytes\n";

// The release's VERSION replaced, its line in the release's list with it.
void SetReleaseVersion(ApplianceSpec &layout, const std::string &text) {
    auto &volume = layout.volumes[0].files;
    FindFile(volume, "upd@te/VERSION")->content = text;
    std::string &list = FindFile(volume, kReleaseList)->content;
    const std::string line = Entry("VERSION", kReleaseVersion, 2);
    list.replace(list.find(line), line.size(), Entry("VERSION", text, 2));
}

std::string ReleaseVersionWith(const std::string &key, const std::string &value) {
    return std::regex_replace(kReleaseVersion, std::regex(key + "=\"[^\"]*\""),
                              key + "=\"" + value + "\"");
}

struct Row {
    std::string name;
    std::function<void(ApplianceSpec &)> layout;
    std::vector<std::string> args;
    std::string before;  // a shell command in the appliance before the run
    int status;
    std::string logged;  // what the log says of a refusal (or of a success), "" for nothing
};

// A row; then, when look is given (a shell command in the appliance), what it prints must be
// seen.
void RunRow(const Row &row, const std::string &look = "", const std::string &seen = "") {
    SCOPED_TRACE(row.name);
    ApplianceSpec layout = UpdateAppliance();
    layout.files.push_back({.path = kVictim, .content = kVictimText});
    if (row.layout) {
        row.layout(layout);
    }
    Appliance appliance(layout);
    RunResult r = Update(appliance, row.args, {.before = row.before});
    EXPECT_EQ(r.ExitCode(), row.status) << r.err;
    if (!row.logged.empty()) {
        EXPECT_TRUE(r.Logged(row.logged)) << row.logged;
    }
    EXPECT_FALSE(appliance.Exists(kCanary));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kVictim), kVictimText);
    EXPECT_TRUE(KeepsTheInvariant(Holds(appliance))) << Holds(appliance);
    EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), row.status == 0 ? "new" : "old");
    if (!look.empty()) {
        RunResult l = appliance.Run({"/bin/sh", "-c", look});
        EXPECT_EQ(l.out, seen) << l.err;
    }
}

void RunRows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        RunRow(row);
    }
}

}  // namespace

TEST(HostileInput, ReleaseVersionValues) {
    auto version = [](const std::string &key, const std::string &value) {
        return [=](ApplianceSpec &l) { SetReleaseVersion(l, ReleaseVersionWith(key, value)); };
    };
    RunRows({
        {"a build number of 30 digits",
         version("buildnumber", std::string(30, '9')),
         {},
         "",
         7,
         "Fail to read new build number"},
        {"a negative build number",
         version("buildnumber", "-42218"),
         {},
         "",
         10,
         "newBuildNumber=-42218"},
        {"a build number with letters", version("buildnumber", "42218abc"), {}, "", 0, ""},
        {"an empty build number",
         version("buildnumber", ""),
         {},
         "",
         7,
         "bad buildnumber or version of patch"},
        {"the build number twice",
         [](ApplianceSpec &l) { SetReleaseVersion(l, kReleaseVersion + "buildnumber=\"1\"\n"); },
         {},
         "",
         0,
         ""},
        {"a negative major version",
         version("majorversion", "-7"),
         {},
         "",
         7,
         "bad buildnumber or version of patch"},
        {"an extract size of 25 digits",
         version("extractsize", std::string(25, '9')),
         {},
         "",
         16,
         "System Partition is not sufficient"},
        {"a negative extract size", version("extractsize", "-4096"), {}, "", 0, ""},
        {"a package size of 25 digits",
         version("packageextractsize", std::string(25, '9')),
         {},
         "",
         0,
         ""},
        {"a model identifier of 5000 characters",
         version("unique", std::string(5000, 'k')),
         {},
         "",
         9,
         "fail to analyze, error = 9"},
        {"a product version with conversions",
         version("productversion", "%s%n%x%s%p"),
         {},
         "",
         0,
         ""},
        {"a product version with a shell command",
         version("productversion", kInjection),
         {},
         "",
         0,
         ""},
    });
}

TEST(HostileInput, ReleaseChecksumLists) {
    auto list = [](const std::function<void(std::string &)> &change) {
        return
            [=](ApplianceSpec &l) { change(FindFile(l.volumes[0].files, kReleaseList)->content); };
    };
    auto replaceLine = [](std::string &text, const std::string &name, const std::string &line) {
        std::smatch m;
        std::string found;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (l.find(" " + name + " ") != std::string::npos) {
                found = l + "\n";
            }
        }
        text.replace(text.find(found), found.size(), line);
    };
    RunRows({
        {"a line of 100000 characters first",
         list([](std::string &t) { t = std::string(100000, '7') + "\n" + t; }),
         {},
         "",
         0,
         ""},
        {"a kernel line with a checksum of 40 digits",
         list([=](std::string &t) {
             replaceLine(t, "zImage", std::string(40, '1') + " 49 zImage 51 400\n");
         }),
         {},
         "",
         21,
         "failed to verify images, retry 4"},
        {"a kernel line with a size of 40 digits",
         list([=](std::string &t) {
             replaceLine(t, "zImage", "1 " + std::string(40, '4') + " zImage 51 400\n");
         }),
         {},
         "",
         21,
         "failed to verify images, retry 4"},
        {"a kernel line with a name that climbs out",
         list([=](std::string &t) {
             replaceLine(t, "zImage", Entry("../../../etc/zImage", kNewZImage, 2));
         }),
         {},
         "",
         21,
         "failed to verify images, retry 4"},
        {"a line naming a file outside, besides the kernel's",
         list([](std::string &t) { t += Entry("../../etc/victim", kVictimText, 1); }),
         {},
         "",
         0,
         ""},
        {"200000 lines",
         list([](std::string &t) {
             std::string lines;
             for (int i = 0; i < 200000; ++i) {
                 lines += "1 2 file" + std::to_string(i) + " 3 4\n";
             }
             t = lines + t;
         }),
         {},
         "",
         0,
         ""},
        {"a line with a shell command for a name",
         list([](std::string &t) { t += "1 2 " + kInjection + " 3 4\n"; }),
         {},
         "",
         0,
         ""},
    });
}

TEST(HostileInput, OptionsAndNames) {
    auto releaseFile = [](const std::string &name) {
        return [=](ApplianceSpec &l) { AddReleaseFile(l, name, "a file of the release", {name}); };
    };
    RunRows({
        {"a volume with a shell command", nullptr, {"-v", "/volume1/" + kInjection}, "", 0, ""},
        {"a volume that starts with a dash", nullptr, {"-v", "-rf"}, "", 0, ""},
        {"a volume with a line break", nullptr, {"-v", "/volume1\n/volume2"}, "", 0, ""},
        {"a volume of 5000 characters", nullptr, {"-v", "/" + std::string(5000, 'v')}, "", 0, ""},
        {"release files named with a shell command, a dash, a quote and 255 characters",
         [=](ApplianceSpec &l) {
             for (const std::string &name : {kInjection, std::string("-rf"),
                                             std::string("it's \"x\""), std::string(255, 'n')}) {
                 if (name.find('/') == std::string::npos) {
                     releaseFile(name)(l);
                 }
             }
         },
         {},
         "",
         0,
         ""},
    });
}

// Every fixed path the program opens under "/tmp" and "/run", a link to another file or a
// FIFO: the link's target keeps its bytes and the run does not hang.
TEST(HostileInput, LinksAndFifosAtTheFixedPaths) {
    const std::vector<std::string> paths = {
        "/tmp/update.progress",        "/tmp/update.message",
        "/tmp/checksum.kelo.tmp",      "/tmp/checksum.kelo.boot1",
        "/tmp/checksum.kelo.recover",  "/tmp/cksum.tmp",
        "/tmp/customized_reason",      "/run/updater.lock",
        "/run/kelo_boot_media.holder", "/tmp/bootmnt"};
    // All at once, a link at every path in one run and a FIFO at every path in another.
    std::string links, fifos;
    for (const auto &path : paths) {
        links += "ln -sf " + kVictim + " " + path + " && ";
        fifos += "mkfifo " + path + " && ";
    }
    RunRows({{"a link at every path", nullptr, {}, links + "true", 0, ""},
             {"a FIFO at every path", nullptr, {}, fifos + "true", 0, ""}});
}

// The texts the prechecks show, with every conversion of printf in them: a text that is not
// a format of one %s is shown as it stands, and nothing reads what a conversion would.
TEST(HostileInput, AStringsFileWithEveryConversion) {
    const std::string conversions = "%s%d%i%u%x%X%o%c%p%n%hhn%ln%f%e%g%a%ls%1$s%*d%.*s%%%";
    ApplianceSpec layout = UpdateAppliance();
    SetHardware(layout, "", "7320");
    std::string strings;
    for (const char *key : {"not_enough_version", "not_supported_pkg_for_kha",
                            "must_read_description_short", "full_volume_desc"}) {
        strings += std::string(key) + "=\"" + conversions + "\"\n";
    }
    layout.volumes[0].files.push_back({.path = "upd@te/texts/enu/strings", .content = strings});
    Appliance appliance(layout);
    RunResult r = appliance.Run({kUpdaterInRelease, "-p"});
    EXPECT_EQ(r.ExitCode(), 62) << r.err;
    const std::string verdict = appliance.ReadFileOrEmpty("/tmp/customized_reason");
    EXPECT_NE(verdict.find(conversions), std::string::npos) << verdict;
}

// Another user's entry where root makes its own: at the mount point before the run, and at each
// scratch file's name right after the program removed it (the call recorder's hook; the user
// plants wherever uid 65534 may). The update goes on; what stood at the mount point is moved
// aside whole, and what a link points at is untouched.
TEST(HostileInput, AnotherUsersEntriesAtTheMountPointAndTheScratchNames) {
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    // "plant NAME KIND PATH": KIND at PATH as the other user, when PATH is a file named NAME.
    const std::string planter =
        "#!/bin/sh\ncase \"$3\" in */\"$1\") ;; *) exit 0 ;; esac\n"
        "case \"$2\" in\n"
        "file) " +
        asUser +
        "sh -c 'echo theirs > \"$0\"' \"$3\" ;;\n"
        "link) " +
        asUser + "ln -s " + kVictim +
        " \"$3\" ;;\n"
        "fifo) " +
        asUser +
        "mkfifo \"$3\" ;;\n"
        "esac\nexit 0\n";
    auto atUnlink = [](const std::string &name, const std::string &kind) {
        return "export CALL_RECORDER_AT_UNLINK='/tmp/plant " + name + " " + kind + " \"$1\"'";
    };
    auto withPlanter = [=](const std::function<void(ApplianceSpec &)> &more) {
        return [=](ApplianceSpec &l) {
            l.files.push_back({.path = "/tmp/plant", .content = planter, .mode = 0755});
            if (more) {
                more(l);
            }
        };
    };
    // A release that writes the boot loader, so its scratch list is made.
    auto bootLoader = [](ApplianceSpec &l) {
        SetFactoryPartition(l, "3");
        AddReleaseBootLoader(l, "4");
        SetHardware(l, "OVX1000\n", "25556");
    };
    const std::string movedAside =
        "/tmp/bootmnt is not a directory of root's: moved aside to "
        "/tmp/bootmnt.planted.";
    const std::string look = "stat -c '%u %F' /tmp/bootmnt /tmp/bootmnt.planted.*";
    struct Case {
        Row row;
        std::string look;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {{"another user's directory at the mount point",
          nullptr,
          {},
          asUser + "mkdir /tmp/bootmnt && " + asUser + "sh -c 'echo theirs > /tmp/bootmnt/own'",
          0,
          movedAside},
         look + " && cat /tmp/bootmnt.planted.*/own",
         "0 directory\n65534 directory\ntheirs\n"},
        {{"another user's file at the mount point",
          nullptr,
          {},
          asUser + "sh -c 'echo theirs > /tmp/bootmnt'",
          0,
          movedAside},
         look + " && cat /tmp/bootmnt.planted.*",
         "0 directory\n65534 regular file\ntheirs\n"},
        {{"another user's FIFO at the mount point",
          nullptr,
          {},
          asUser + "mkfifo /tmp/bootmnt",
          0,
          movedAside},
         look,
         "0 directory\n65534 fifo\n"},
        {{"another user's link to a directory at the mount point",
          nullptr,
          {},
          asUser + "mkdir /tmp/elsewhere && " + asUser +
              "sh -c 'echo theirs > /tmp/elsewhere/own' && " + asUser +
              "ln -s /tmp/elsewhere /tmp/bootmnt",
          0,
          movedAside},
         look + " && readlink /tmp/bootmnt.planted.* && ls -A /tmp/elsewhere",
         "0 directory\n65534 symbolic link\n/tmp/elsewhere\nown\n"},
        {{"another user's file at the images' scratch list once removed",
          withPlanter(nullptr),
          {},
          atUnlink("checksum.kelo.tmp", "file"),
          0,
          "checksum generated by"},
         "",
         ""},
        {{"a link at the boot loader's scratch list once removed",
          withPlanter(bootLoader),
          {},
          atUnlink("checksum.kelo.boot1", "link"),
          0,
          ""},
         "",
         ""},
        {{"a FIFO at the recovery copy's scratch list once removed",
          withPlanter(nullptr),
          {},
          atUnlink("checksum.kelo.recover", "fifo"),
          0,
          "successfully backup image for System Migration"},
         "",
         ""},
        {{"a link at the verifier's scratch file once removed",
          withPlanter(nullptr),
          {},
          atUnlink("cksum.tmp", "link"),
          0,
          ""},
         "",
         ""},
    };
    for (const Case &c : cases) {
        RunRow(c.row, c.look, c.seen);
    }
}

// The boot partition mounted elsewhere when an update starts, as a killed check of the boot
// partition (keloexplain) or another program could leave it. A read-only mount that nobody
// holds the boot-media lock for makes the kernel refuse the update's read-write mount (busy):
// it is taken off, logged, and the update goes on. A mount that shares a read-write file
// system, one still in use, and any mount while the lock is not this run's stay.
TEST(HostileInput, MountsOfTheBootPartitionElsewhere) {
    struct MountRow {
        std::string name;
        std::string before;  // a shell command in the appliance before the run
        int status;
        std::string logged;                  // "": nothing taken over
        std::vector<std::string> unmounted;  // mount points no longer mounted after the run
        std::vector<std::string> mounted;    // mount points still mounted after the run
        std::vector<std::string> removed;    // directories gone after the run
        std::vector<std::string> kept;       // directories still there
    };
    const std::string check = "/run/keloexplain.Ab12Cd";
    const std::string readOnlyAtCheck =
        "mkdir " + check + " && mount -o ro /dev/keloboot2 " + check + " && ";
    const std::string readOnlyAtMnt = "mkdir /mnt/boot && mount -o ro /dev/keloboot2 /mnt/boot && ";
    const std::string takeOver = "take over the stale read-only mount of /dev/keloboot2 at ";
    const std::vector<MountRow> rows = {
        {"read-only at a check's private directory under /run",
         readOnlyAtCheck + "true",
         0,
         takeOver + check + ".",
         {check},
         {},
         {check},
         {}},
        {"read-only at another directory",
         readOnlyAtMnt + "true",
         0,
         takeOver + "/mnt/boot.",
         {"/mnt/boot"},
         {},
         {},
         {"/mnt/boot"}},
        {"read-only as another file-system type",
         "mkdir /mnt/boot && mount -t ext4 -o ro /dev/keloboot2 /mnt/boot",
         0,
         takeOver + "/mnt/boot.",
         {"/mnt/boot"},
         {},
         {},
         {"/mnt/boot"}},
        {"read-only at a name with a blank",
         "mkdir '/mnt/boot media' && mount -o ro /dev/keloboot2 '/mnt/boot media'",
         0,
         takeOver + "/mnt/boot media.",
         {"/mnt/boot media"},
         {},
         {},
         {"/mnt/boot media"}},
        {"read-only at a check's directory and twice stacked at another",
         readOnlyAtCheck + readOnlyAtMnt + "mount -o ro /dev/keloboot2 /mnt/boot",
         0,
         takeOver + "/mnt/boot.",
         {check, "/mnt/boot"},
         {},
         {check},
         {"/mnt/boot"}},
        {"a read-only bind of a read-write mount",
         "mkdir /mnt/rw /mnt/boot && mount /dev/keloboot2 /mnt/rw && mount --bind /mnt/rw "
         "/mnt/boot && mount -o remount,bind,ro /mnt/boot && umount /mnt/rw",
         0,
         "",
         {},
         {"/mnt/boot"},
         {},
         {"/mnt/boot"}},
        {"read-write at another directory",
         "mkdir /mnt/boot && mount /dev/keloboot2 /mnt/boot",
         0,
         "",
         {},
         {"/mnt/boot"},
         {},
         {"/mnt/boot"}},
        {"read-only and in use (a process works in it)",
         readOnlyAtMnt + "(cd /mnt/boot && exec sleep 60) & sleep 0.1",
         21,
         "cannot unmount /mnt/boot (errno:16)",
         {},
         {"/mnt/boot"},
         {},
         {"/mnt/boot"}},
        {"read-only while the boot-media lock cannot be taken (no install flag)",
         readOnlyAtCheck + "rm /proc/sys/kernel/kelo_install_flag",
         21,
         "",
         {},
         {check},
         {},
         {check}},
    };
    // As "/proc/mounts" names a mount point: a blank is "\040".
    auto listed = [](const std::string &point) {
        return " " + std::regex_replace(point, std::regex(" "), "\\040") + " ";
    };
    for (const MountRow &row : rows) {
        SCOPED_TRACE(row.name);
        Appliance appliance(UpdateAppliance());
        RunResult r = Update(appliance, {}, {.before = row.before});
        EXPECT_EQ(r.ExitCode(), row.status) << r.err;
        if (row.logged.empty()) {
            EXPECT_FALSE(r.Logged(takeOver));
        } else {
            EXPECT_TRUE(r.Logged(row.logged)) << row.logged;
        }
        for (const auto &point : row.unmounted) {
            EXPECT_EQ(r.mountsAfter.find(listed(point)), std::string::npos) << point;
        }
        for (const auto &point : row.mounted) {
            EXPECT_NE(r.mountsAfter.find(listed(point)), std::string::npos) << point;
        }
        for (const auto &dir : row.removed) {
            EXPECT_FALSE(appliance.Exists(dir)) << dir;
        }
        for (const auto &dir : row.kept) {
            EXPECT_TRUE(appliance.Exists(dir)) << dir;
        }
        EXPECT_TRUE(KeepsTheInvariant(Holds(appliance))) << Holds(appliance);
        EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), row.status == 0 ? "new" : "old");
    }
}

namespace {

// ---- Names planted on the volume and on the system partition ------------------------------

// A directory of the appliance's own that a planted link points at.
const std::string kVictimDir = "/etc/victimdir";
const std::string kVictimDirFile = kVictimDir + "/own";
const std::string kTheirs = "theirs\n";
constexpr uid_t kOtherUser = 1000;

// What the program keeps at a name of its own: a file, a directory, or either (the SAS tool is
// whichever the release carries).
enum class Kind { File, Directory, Either };
enum class Left { Nothing, File, Directory };

struct OwnName {
    std::string path;      // as the program names it
    std::string readBack;  // where the test finds it after the run
    Kind kind;
    Left left;  // what stands there after a successful update
    // Shows the entry is the program's work: text in the file, or a path inside the directory.
    std::string holds;
    // Whether what went aside is still there: not in the backup directory, which goes whole.
    bool asideStays = true;
};

// Something another user could have left at a name. plant is a shell command with the name as
// $1 (run as root before the update); aside checks the entry that went aside on the host.
struct Plant {
    std::string name;
    std::string plant;
    bool directory;
    std::function<void(const std::string &hostPath)> aside;
};

struct stat LinkStat(const std::string &hostPath) {
    struct stat st {};
    EXPECT_EQ(lstat(hostPath.c_str(), &st), 0) << hostPath;
    return st;
}

std::string LinkTarget(const std::string &hostPath) {
    char target[4096] = {};
    ssize_t n = readlink(hostPath.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// A regular file's bytes; nothing for anything else (a FIFO left at a name must not hold the
// test up).
std::string HostFile(const std::string &hostPath) {
    struct stat st {};
    if (lstat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "";
    }
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a directory on the host.
std::vector<std::string> Listing(const std::string &hostPath) {
    std::vector<std::string> names;
    std::error_code error;  // no directory: no names
    for (const auto &entry : std::filesystem::directory_iterator(hostPath, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

const std::vector<Plant> &Plants() {
    static const std::vector<Plant> plants = {
        {"a link to a file of the appliance's", "ln -s " + kVictim + " \"$1\"", false,
         [](const std::string &p) { EXPECT_EQ(LinkTarget(p), kVictim); }},
        {"a link to a directory of the appliance's", "ln -s " + kVictimDir + " \"$1\"", false,
         [](const std::string &p) { EXPECT_EQ(LinkTarget(p), kVictimDir); }},
        {"a FIFO", "mkfifo \"$1\"", false,
         [](const std::string &p) { EXPECT_TRUE(S_ISFIFO(LinkStat(p).st_mode)); }},
        {"another user's file", "echo theirs > \"$1\" && chown 1000 \"$1\"", false,
         [](const std::string &p) {
             struct stat st = LinkStat(p);
             EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == kOtherUser);
             EXPECT_EQ(HostFile(p), kTheirs);
         }},
        {"another user's directory",
         "mkdir \"$1\" && echo theirs > \"$1/theirs\" && chown -R 1000 \"$1\"", true,
         [](const std::string &p) {
             struct stat st = LinkStat(p);
             EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == kOtherUser);
             EXPECT_EQ(Listing(p), std::vector<std::string>{"theirs"});
             EXPECT_EQ(HostFile(p + "/theirs"), kTheirs);
         }},
    };
    return plants;
}

// The release with every payload the staging moves: the system archive, the packages, the
// index database, the hard-disk pack image and the SAS tool (a patch file, so listed).
void AddPayloads(ApplianceSpec &layout) {
    auto &volume = layout.volumes[0].files;
    volume.push_back({.path = "upd@te/hda1.tgz", .content = XzCompressed("the new system\n")});
    volume.push_back({.path = "upd@te/packages/a.spk", .content = "package a"});
    volume.push_back({.path = "upd@te/indexdb.txz", .content = "index"});
    volume.push_back({.path = "upd@te/kelohdpack_img.txz", .content = "hd pack"});
    AddReleaseFile(layout, "sas_fw_upgrade_tool", "the SAS tool", {"sas_fw_upgrade_tool"});
    FindFile(volume, "upd@te/sas_fw_upgrade_tool")->mode = 0755;
}

// The planting commands, as root before the update: the volume's names directly, the system
// partition's with it mounted at "/tmpRoot" as the program mounts it.
std::string PlantingScript(const std::vector<OwnName> &names, const Plant &plant) {
    std::string volume, system;
    for (const OwnName &name : names) {
        std::string line =
            "set -- \"" + name.path + "\"; mkdir -p \"$(dirname \"$1\")\"; " + plant.plant + "\n";
        (name.path.rfind("/tmpRoot/", 0) == 0 ? system : volume) += line;
    }
    std::string script = "set -e\n" + volume;
    if (!system.empty()) {
        script += "mkdir -p /tmpRoot\nmount /dev/sda1 /tmpRoot\n" + system + "umount /tmpRoot\n";
    }
    return "( " + script + ") || exit 99";
}

std::vector<std::string> AsideEntries(const std::string &hostPath) {
    std::size_t slash = hostPath.rfind('/');
    const std::string dir = hostPath.substr(0, slash);
    const std::string prefix = hostPath.substr(slash + 1) + ".planted.";
    std::vector<std::string> found;
    std::error_code error;  // no directory: nothing went aside there
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

void ExpectLeft(const std::string &hostPath, const OwnName &name) {
    struct stat st {};
    if (name.left == Left::Nothing) {
        EXPECT_NE(lstat(hostPath.c_str(), &st), 0) << hostPath;
        return;
    }
    ASSERT_EQ(lstat(hostPath.c_str(), &st), 0) << hostPath;
    EXPECT_EQ(st.st_uid, 0u);
    if (name.left == Left::File) {
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << std::oct << st.st_mode;
        EXPECT_NE(HostFile(hostPath).find(name.holds), std::string::npos) << HostFile(hostPath);
    } else {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << std::oct << st.st_mode;
        EXPECT_EQ(access((hostPath + "/" + name.holds).c_str(), F_OK), 0) << name.holds;
    }
}

// One update with plant at every name: each is moved aside with its log line and stays as it
// was planted, the program's own entry stands in its place, and nothing of the appliance's was
// written through a link.
void RunPlanted(const std::vector<OwnName> &names, const Plant &plant,
                const std::function<void(ApplianceSpec &)> &release) {
    ApplianceSpec layout = UpdateAppliance();
    layout.files.push_back({.path = kVictim, .content = kVictimText});
    layout.files.push_back({.path = kVictimDirFile, .content = kVictimText});
    AddPayloads(layout);
    if (release) {
        release(layout);
    }
    Appliance appliance(layout);
    RunResult r = Update(appliance, {}, {.before = PlantingScript(names, plant)});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_FALSE(appliance.Exists(kCanary));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kVictim), kVictimText);
    EXPECT_EQ(Listing(appliance.HostPath(kVictimDir)), std::vector<std::string>{"own"});
    EXPECT_EQ(appliance.ReadFileOrEmpty(kVictimDirFile), kVictimText);
    EXPECT_EQ(SetName(Read(appliance, "/dev/keloboot2")), "new");
    for (const OwnName &name : names) {
        SCOPED_TRACE(name.path);
        const bool asDirectory =
            name.kind == Kind::Directory || (name.kind == Kind::Either && plant.directory);
        const std::string logged = name.path + " is not a " + (asDirectory ? "directory" : "file") +
                                   " of root's: moved aside to " + name.path + ".planted.";
        EXPECT_TRUE(r.Logged(logged)) << logged;
        const std::string host = appliance.HostPath(name.readBack);
        ExpectLeft(host, name);
        if (!name.asideStays) {
            continue;
        }
        const std::vector<std::string> aside = AsideEntries(host);
        EXPECT_EQ(aside.size(), 1u);
        if (aside.size() == 1) {
            plant.aside(aside[0]);
        }
    }
}

}  // namespace

// A link (to a file or a directory of the appliance's), a FIFO, another user's file or
// directory at every name the program writes or removes on the volume and on the system
// partition, before the update: each goes aside under a fresh name as it was planted, with a
// log line, the program makes its own entry afresh, the update succeeds, and nothing is
// written through a link. One run for each kind of entry, planted at every name at once; the
// moved archive ("KeloUpgrade.tar.gz") and the recovery copy's parent directory in a second
// run of their own (a release whose sizes are 0 moves the archive).
TEST(HostileInput, PlantedNamesOnTheVolumeAndTheSystemPartition) {
    const std::vector<OwnName> extracting = {
        {"/volume1/KeloUpgrade.tar.part", "/volume1/KeloUpgrade.tar.part", Kind::File,
         Left::Nothing, ""},
        {"/volume1/KeloUpgrade.tar", "/volume1/KeloUpgrade.tar", Kind::File, Left::File,
         "the new system"},
        {"/volume1/KeloUpgradePackages", "/volume1/KeloUpgradePackages", Kind::Directory,
         Left::Directory, "a.spk"},
        {"/volume1/KeloUpgradeIndexdb.txz", "/volume1/KeloUpgradeIndexdb.txz", Kind::File,
         Left::File, "index"},
        {"/volume1/KeloUpgradeKelohdpackImg.txz", "/volume1/KeloUpgradeKelohdpackImg.txz",
         Kind::File, Left::File, "hd pack"},
        {"/volume1/sas_fw_upgrade_tool", "/volume1/sas_fw_upgrade_tool", Kind::Either, Left::File,
         "the SAS tool"},
        {"/volume1/checksum.kelo", "/volume1/checksum.kelo", Kind::File, Left::File,
         " KeloUpgrade.tar "},
        {"/volume1/kelob@ckup", "/volume1/kelob@ckup", Kind::Directory, Left::Nothing, ""},
        {"/tmpRoot/.kelo/patch", "/dev/sda1/.kelo/patch", Kind::Directory, Left::Directory,
         "checksum.kelo"},
    };
    const std::vector<OwnName> moving = {
        {"/volume1/KeloUpgrade.tar.gz", "/volume1/KeloUpgrade.tar.gz", Kind::File, Left::File, ""},
        {"/volume1/checksum.kelo", "/volume1/checksum.kelo", Kind::File, Left::File,
         " KeloUpgrade.tar.gz "},
        {"/tmpRoot/.kelo", "/dev/sda1/.kelo", Kind::Directory, Left::Directory,
         "patch/checksum.kelo"},
        // In root's own backup directory, as an earlier run left it: the kernel's copy, and
        // the directory of the factory partition's copies.
        {"/volume1/kelob@ckup/zImage", "/volume1/kelob@ckup", Kind::File, Left::Nothing, "", false},
        {"/volume1/kelob@ckup/keloboot1", "/volume1/kelob@ckup", Kind::Directory, Left::Nothing, "",
         false},
    };
    // The archive moved (a release whose sizes are 0), and the factory partition's boot loader
    // written, so backed up.
    auto moveAndWriteTheLoader = [](ApplianceSpec &layout) {
        SetReleaseVersion(layout, ReleaseVersionWith("extractsize", "0"));
        AddReleaseBootLoader(layout, "4");
        FindFile(layout.volumes[0].files, kReleaseList)->content +=
            Entry("GRUB_VER", GrubVersionFile("4"), 2);
        SetFactoryPartition(layout, "3");
        SetHardware(layout, "OVX1000\n", "25556");
    };
    for (const Plant &plant : Plants()) {
        SCOPED_TRACE(plant.name);
        RunPlanted(extracting, plant, nullptr);
        RunPlanted(moving, plant, moveAndWriteTheLoader);
    }
}

// A backup directory that is not root's own is never restored from: neither by a run that
// finds one beside a boot partition that does not verify (and no record), which would put the
// link's files on the partition, nor by the settling of an unfinished update whose backup was
// replaced by a link to a copy of it, which would read the partition's files from where
// another user can change them while they are copied.
TEST(HostileInput, APlantedBackupDirectoryIsNeverRestoredFrom) {
    const std::string cutShort = "a kernel cut short";
    const std::string theirs = "the link's kernel";
    {
        SCOPED_TRACE("no record: the partition does not verify, a link at the backup directory");
        ApplianceSpec layout = UpdateAppliance();
        FindFile(layout.bootPartitions[1].files, "zImage")->content = cutShort;
        // A set that verifies, where the link leads.
        for (const auto &[name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"zImage", theirs}, {"rd.gz", kRamdisk}, {"grub_cksum.kelo", kGrubCksum}}) {
            layout.files.push_back({.path = kVictimDir + "/" + name, .content = content});
        }
        layout.files.push_back({.path = kVictimDir + "/checksum.kelo",
                                .content = Entry("zImage", theirs, 3) +
                                           Entry("rd.gz", kRamdisk, 7) +
                                           Entry("grub_cksum.kelo", kGrubCksum, 5)});
        layout.volumes[0].files.push_back({.path = "kelob@ckup", .symlinkTarget = kVictimDir});
        // The release's kernel does not verify: the run rolls back to what it backed up.
        FindFile(layout.volumes[0].files, "upd@te/zImage")->content = "a different kernel";
        Appliance appliance(layout);
        RunResult r = Update(appliance, {});
        EXPECT_EQ(r.ExitCode(), 21) << r.err;
        EXPECT_TRUE(
            r.Logged("/volume1/kelob@ckup is not a directory of root's: moved aside to "
                     "/volume1/kelob@ckup.planted."));
        EXPECT_FALSE(r.Logged("restore the backup left in"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), cutShort);
        EXPECT_EQ(appliance.ReadFileOrEmpty(kVictimDir + "/zImage"), theirs);
    }
    {
        SCOPED_TRACE("an unfinished update whose backup became a link to a copy of it");
        Appliance appliance(UpdateAppliance());
        // Killed at the pause before the read-back: the record and the whole backup are there.
        ASSERT_TRUE(KilledBySignal(Update(appliance, {}, Recording{.killAt = "sleep:1"})));
        ASSERT_TRUE(appliance.Exists("/volume1/kelob@ckup.record"));
        appliance.WriteDeviceFile("/dev/keloboot2", {.path = "zImage", .content = cutShort});
        const std::string copy = "/etc/backupcopy";
        RunResult r = Update(appliance, {},
                             {.before = "cp -a /volume1/kelob@ckup " + copy +
                                        " && rm -rf /volume1/kelob@ckup && ln -s " + copy +
                                        " /volume1/kelob@ckup || exit 99"});
        EXPECT_EQ(r.ExitCode(), 21) << r.err;
        EXPECT_TRUE(r.Logged("cannot be settled"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), cutShort);
        EXPECT_EQ(LinkTarget(appliance.HostPath("/volume1/kelob@ckup")), copy);
        EXPECT_EQ(appliance.ReadFileOrEmpty(copy + "/zImage"), kZImage);
        EXPECT_TRUE(appliance.Exists("/volume1/kelob@ckup.record"));
    }
}
