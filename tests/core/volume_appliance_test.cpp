// Volume and file-system enumeration against real mounts: the probe runs inside a simulated
// appliance with volumes of several file-system types and sizes (one read-only, one tmpfs,
// one holding a GlusterFS brick, one external), the storage service's volume table and the
// GlusterFS configuration of a storage node. Sizes are checked against what `stat -f` reports
// for the same mount in the same run.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/core.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;
using kelosim::VolumeSpec;

constexpr char kGlusterConf[] = "/var/packages/GlusterfsMgmt/etc/kelogluster.conf";
constexpr char kStorageNodeConf[] = "role=\"1\"\ngluster_id=\"g1\"\n";

// In file order: a crashed tmpfs volume in an expansion unit, then the rest scrambled, with
// two volume number 1 (which keep their file order when sorted), volumes that are not
// mounted, an external one and three malformed rows.
constexpr char kTable[] =
    "/dev/md4 /volume3 crashed none loc-eunit cnr-eunit\n"
    "/dev/md11 /volumeX1 normal none loc-internal cnr-cross\n"
    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/md9 /volume10 normal none loc-internal cnr-cross\n"
    "/dev/md5 /volume4 normal none loc-internal cnr-internal\n"
    "/dev/md3\t/volume2  normal building loc-internal cnr-internal\n"
    "/dev/disk/by-id/usb-Kelo_Flash_0123456789-part1 /volumeUSB1/usbshare1-1-kelo-flash-drive "
    "normal none loc-usb cnr-cross\n"
    "/dev/md6 /volume6 normal none loc-internal\n"
    "/dev/md7 /volume7 normal none loc-cloud cnr-internal\n"
    "/dev/md8 /volume8 normal none loc-internal cnr-internal extra\n";

// Longer than a VolInfo holds, like the table's device path of that volume.
constexpr char kUsbMount[] = "/volumeUSB1/usbshare1-1-kelo-flash-drive";
constexpr char kUsbTableDevice[] = "/dev/disk/by-id/usb-Kelo_Flash_0123456789-part1";

ApplianceSpec VolumesSpec(const std::string &table = kTable) {
    ApplianceSpec layout;
    layout.volumes = {
        VolumeSpec{.mountPoint = "/volume1", .device = "/dev/md2", .fsType = "ext4", .sizeMiB = 24},
        // Read-only: a tmpfs, as the simulator copies a block volume's content out through
        // a second, writable mount after each run.
        VolumeSpec{.mountPoint = "/volume2",
                   .device = "/dev/md3",
                   .fsType = "tmpfs",
                   .sizeMiB = 8,
                   .readOnly = true},
        VolumeSpec{
            .mountPoint = "/volume3", .device = "/dev/md4", .fsType = "tmpfs", .sizeMiB = 12},
        VolumeSpec{.mountPoint = "/volume4",
                   .device = "/dev/md5",
                   .fsType = "ext4",
                   .sizeMiB = 16,
                   .files = {{.path = "2@brick0", .directory = true}}},
        VolumeSpec{.mountPoint = kUsbMount, .device = "/dev/sdq1", .fsType = "ext2", .sizeMiB = 8},
    };
    layout.files = {
        {.path = TLIB_VOLTAB_PATH, .content = table},
        {.path = "/etc/keloinfo.conf", .content = "join_ovx_cms=\"yes\"\n"},
        {.path = kGlusterConf, .content = kStorageNodeConf},
        {.path = "/volumeX5/3@brick1", .directory = true},
        {.path = "/volume11", .directory = true},
    };
    return layout;
}

std::string Probe(const std::vector<std::string> &steps) {
    std::string command = std::string(CORE_PROBE_BIN) + " volume";
    for (const auto &step : steps) {
        command += " '" + step + "'";
    }
    return command;
}

RunResult Sh(Appliance &appliance, const std::string &script) {
    return appliance.Run({"/bin/sh", "-c", script});
}

// What `stat -f` says of a mount: block size, available blocks, blocks, free and total inodes.
struct Statfs {
    unsigned long long blockSize = 0, available = 0, blocks = 0, freeInodes = 0, inodes = 0;
    unsigned long long AvailBytes() const { return blockSize * available; }
    unsigned long long TotalBytes() const { return blockSize * blocks; }
};

constexpr char kStatFormat[] = "stat -f -c 'statfs %n %s %a %b %d %c' ";

// Takes the "statfs" lines out of the output and returns the rest.
std::string TakeStatfs(const std::string &out, std::map<std::string, Statfs> *stats) {
    std::istringstream in(out);
    std::string line, rest;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, path;
        Statfs st;
        if (fields >> tag >> path >> st.blockSize >> st.available >> st.blocks >> st.freeInodes >>
                st.inodes &&
            tag == "statfs") {
            (*stats)[path] = st;
        } else {
            rest += line + "\n";
        }
    }
    return rest;
}

// The probe's line for a VolInfo record.
std::string Vol(int number, int type, int container, int fsType, const std::string &device,
                const std::string &mount, const std::optional<Statfs> &st, int writable) {
    std::ostringstream line;
    line << "vol " << number << " " << type << " " << container << " " << fsType << " " << device
         << " " << (st ? 1 : 0) << " " << mount << " " << (st ? st->AvailBytes() : 0) << " "
         << (st ? st->TotalBytes() : 0) << " " << writable << "\n";
    return line.str();
}

// The probe's line for an FS_INFO record.
std::string Fs(const std::string &mount, const std::string &device, const Statfs &st, int state,
               int fsType) {
    std::ostringstream line;
    line << "fs " << mount << " " << device << " " << st.AvailBytes() << " " << st.TotalBytes()
         << " " << state << " " << fsType << " " << st.freeInodes << " " << st.inodes << "\n";
    return line.str();
}

// Every record of the standard table, by mount point, as the enumerations report it.
std::map<std::string, std::string> ExpectedVolumes(const std::map<std::string, Statfs> &st) {
    return {
        {"/volume1", Vol(1, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_INTERNAL, TLIB_FS_TYPE_EXT4,
                         "/dev/md2", "/volume1", st.at("/volume1"), 1)},
        // Read-only mount.
        {"/volume2", Vol(2, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_INTERNAL, TLIB_FS_TYPE_EXT3,
                         "/dev/md3", "/volume2", st.at("/volume2"), 0)},
        // Crashed in the table; the device is the table's, not the mount's.
        {"/volume3", Vol(3, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_EUNIT, TLIB_FS_TYPE_EXT3,
                         "/dev/md4", "/volume3", st.at("/volume3"), 0)},
        {"/volume4", Vol(4, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_INTERNAL, TLIB_FS_TYPE_EXT4,
                         "/dev/md5", "/volume4", st.at("/volume4"), 1)},
        {"/volumeX1", Vol(1, TLIB_VOL_TYPE_X, TLIB_VOL_CNR_CROSS, TLIB_FS_TYPE_NONE, "/dev/md11",
                          "/volumeX1", std::nullopt, 0)},
        {"/volume10", Vol(10, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_CROSS, TLIB_FS_TYPE_NONE,
                          "/dev/md9", "/volume10", std::nullopt, 0)},
        // Mounted under its whole mount point; both texts cut to 31 bytes in the record.
        {kUsbMount, Vol(1, TLIB_VOL_TYPE_USB, TLIB_VOL_CNR_CROSS, TLIB_FS_TYPE_EXT3,
                        std::string(kUsbTableDevice).substr(0, 31),
                        std::string(kUsbMount).substr(0, 31), st.at(kUsbMount), 1)},
    };
}

std::string StatAllVolumes() {
    return std::string(kStatFormat) + "/volume1 /volume2 /volume3 /volume4 " + kUsbMount;
}

// True when a message of the severity is exactly "FILE:LINE TEXT" (or "FILE(LINE)TEXT") for
// some line number: the source file that logged it and the whole text, line breaks included.
bool Logged(const RunResult &r, const std::string &file, const std::string &text, int severity) {
    for (const auto &message : r.Messages(severity)) {
        if (message.compare(0, file.size(), file) != 0 || message.size() <= file.size()) {
            continue;
        }
        const char open = message[file.size()];
        const char close = open == ':' ? ' ' : ')';
        std::size_t at = file.size() + 1;
        std::size_t digits = at;
        while (digits < message.size() &&
               std::isdigit(static_cast<unsigned char>(message[digits]))) {
            ++digits;
        }
        if ((open == ':' || open == '(') && digits > at && digits < message.size() &&
            message[digits] == close && message.compare(digits + 1, std::string::npos, text) == 0) {
            return true;
        }
    }
    return false;
}

std::string AllMessages(const RunResult &r) {
    std::string text;
    for (const auto &line : r.syslog) {
        text += std::to_string(line.severity) + " " + line.message + "\n";
    }
    return text;
}

TEST(VolumeTableEnum, SkipsMalformedRowsReadsTheRestInReverseOrder) {
    Appliance appliance(VolumesSpec());
    RunResult r = appliance.Run({CORE_PROBE_BIN, "volume", "voltab"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "voltab 0 7\n"
              "entry /dev/disk/by-id/usb-Kelo_Flash_0123456789-part1 "
              "/volumeUSB1/usbshare1-1-kelo-flash-drive 1 1 1 4\n"
              "entry /dev/md3 /volume2 1 2 2 1\n"
              "entry /dev/md5 /volume4 1 1 2 1\n"
              "entry /dev/md9 /volume10 1 1 1 1\n"
              "entry /dev/md2 /volume1 1 1 2 1\n"
              "entry /dev/md11 /volumeX1 1 1 1 1\n"
              "entry /dev/md4 /volume3 2 1 4 2\n");
    const std::string file = "volume_table_enum.cpp";
    EXPECT_TRUE(Logged(r, file,
                       "Wrong volume table row format [/dev/md6 /volume6 normal none "
                       "loc-internal\n]",
                       LOG_DEBUG))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, file,
                       "Wrong volume table row format [/dev/md8 /volume8 normal none "
                       "loc-internal cnr-internal extra\n]",
                       LOG_DEBUG))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, file, "Invalid location [loc-cloud] in volumetab column", LOG_DEBUG))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, file,
                       "Fail to parse volume table column from [/dev/md7 /volume7 normal none "
                       "loc-cloud cnr-internal\n]",
                       LOG_DEBUG))
        << AllMessages(r);
    EXPECT_EQ(r.Messages(LOG_DEBUG).size(), 4u) << AllMessages(r);
    EXPECT_TRUE(r.Messages(LOG_ERR).empty()) << AllMessages(r);
}

TEST(VolumeMountVolInfoEnum, InternalVolumesSortedByNumberWithTheirMounts) {
    Appliance appliance(VolumesSpec());
    RunResult r =
        Sh(appliance, StatAllVolumes() + " && " +
                          Probe({"volinfo:0:0", "volinfo:0:1", "volinfo:1:0", "volinfo:1:1"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    ASSERT_EQ(st.size(), 5u) << r.out;
    auto v = ExpectedVolumes(st);
    EXPECT_EQ(out,
              // The volume with a GlusterFS brick is left out on a storage node...
              "volinfo 5 0x0000\n" + v["/volumeX1"] + v["/volume1"] + v["/volume2"] +
                  v["/volume3"] + v["/volume10"] +
                  // ...unless asked for.
                  "volinfo 6 0x0000\n" + v["/volumeX1"] + v["/volume1"] + v["/volume2"] +
                  v["/volume3"] + v["/volume4"] + v["/volume10"] +
                  // Stopping after the first takes the table's last wanted row, which the
                  // reader met first.
                  "volinfo 1 0x0000\n" + v["/volume2"] + "volinfo 1 0x0000\n" + v["/volume2"]);
    // Sizes come from the mounts themselves: the volumes differ, so a mix-up would show.
    EXPECT_NE(st.at("/volume1").TotalBytes(), st.at("/volume4").TotalBytes());
    EXPECT_TRUE(r.Messages(LOG_ERR).empty()) << AllMessages(r);
}

TEST(VolumeMountVolAllEnum, KindsSelectInternalAndExternalVolumes) {
    Appliance appliance(VolumesSpec());
    RunResult r = Sh(appliance, StatAllVolumes() + " && " +
                                    Probe({"volall:0:0:0", "volall:0:2:0", "volall:0:4:0",
                                           "volall:0:8:0", "volall:0:13:1", "volall:1:12:0"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    ASSERT_EQ(st.size(), 5u) << r.out;
    auto v = ExpectedVolumes(st);
    std::string internal =
        v["/volumeX1"] + v["/volume1"] + v["/volume2"] + v["/volume3"] + v["/volume10"];
    EXPECT_EQ(out, "volall 5\n" + internal +      // kinds 0 means internal
                       "volall 5\n" + internal +  // expansion units come with internal ones
                       "volall 1\n" + v[kUsbMount] + "volall 0\n" +
                       // Internal volumes sorted, bricks kept, then the external ones.
                       "volall 7\n" + v["/volumeX1"] + v["/volume1"] + v["/volume2"] +
                       v["/volume3"] + v["/volume4"] + v["/volume10"] + v[kUsbMount] +
                       "volall 1\n" + v[kUsbMount]);
}

TEST(VolumeMountVolInfoEnum, MissingTableIsNoVolumesWithCodeZero) {
    Appliance appliance(VolumesSpec());
    // "fail" leaves 0x0D00 in the error state: the enumeration's explicit 0 replaces it.
    RunResult r = Sh(appliance, "rm " + std::string(TLIB_VOLTAB_PATH) + " && " +
                                    Probe({"fail", "voltab", "volinfo:0:0", "volall:0:15:3"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "fail\nvoltab 0 0\nvolinfo 0 0x0000\nvolall 0\n");
    EXPECT_TRUE(r.Messages(LOG_ERR).empty()) << AllMessages(r);
}

TEST(VolumeMountVolInfoEnum, UnclassifiableMountPointFailsTheWholeEnumeration) {
    // "/volume1.snap_3" has a volume root, so it passes the attribute check, but it is no
    // volume path.
    Appliance appliance(
        VolumesSpec("/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/md7 /volume1.snap_3 normal none loc-internal cnr-cross\n"
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"));
    RunResult r = appliance.Run({CORE_PROBE_BIN, "volume", "volinfo:0:0", "volall:0:15:0"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "volinfo 0 0x8300\nvolall 0\n");
    EXPECT_TRUE(Logged(r, "vol_tab_to_vol_info.cpp", "Failed to parse volume path: /volume1.snap_3",
                       LOG_ERR))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, "volume_mount_vol_info_enum.cpp",
                       "Fail to get vol info list by vol tab list", LOG_ERR))
        << AllMessages(r);
}

TEST(VolumeMountVolAllEnum, BadExternalRowKeepsTheInternalVolumes) {
    Appliance appliance(
        VolumesSpec("/dev/sdz1 /mnt/usb normal none loc-usb cnr-cross\n"
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"));
    RunResult r = Sh(appliance, std::string(kStatFormat) + "/volume1 && " +
                                    Probe({"volall:0:5:0", "volall:0:4:0"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    EXPECT_EQ(out, "volall 1\n" +
                       Vol(1, TLIB_VOL_TYPE_INTERNAL, TLIB_VOL_CNR_INTERNAL, TLIB_FS_TYPE_EXT4,
                           "/dev/md2", "/volume1", st.at("/volume1"), 1) +
                       "volall 0\n");
    EXPECT_TRUE(
        Logged(r, "vol_tab_to_vol_info.cpp", "Failed to parse volume path: /mnt/usb", LOG_ERR))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, "volume_mount_vol_all_enum.cpp", "Fail to enum external volume", LOG_ERR))
        << AllMessages(r);
}

TEST(VolumeIsUsedByGlusterfs, BricksCountOnInternalVolumesOfAStorageNode) {
    Appliance appliance(VolumesSpec());
    const std::string storage = Probe({"gluster:/volume4/share", "gluster:/volume1",
                                       "gluster:/volumeX5/x", "gluster:/volumeUSB1/usbshare1-1",
                                       "gluster:/tmp", "gluster:/volume10", "gluster:-null"});
    RunResult r =
        Sh(appliance, storage + " && touch /tmp/.dualhead && " + Probe({"gluster:/volumeX5/x"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "gluster 1\n"   // "2@brick0" in the root of the volume
              "gluster 0\n"   // no brick
              "gluster 0\n"   // "/volumeX" only counts on a dual-head platform
              "gluster 0\n"   // external volume
              "gluster -1\n"  // no volume
              "gluster -1\n"  // the root cannot be listed
              "gluster -1\n"
              "gluster 1\n");  // dual-head
    EXPECT_TRUE(Logged(r, "volume_is_used_by_glusterfs.cpp", "Bad Parameter.", LOG_ERR))
        << AllMessages(r);
}

TEST(VolumeIsUsedByGlusterfs, OtherNodesUseNoVolume) {
    Appliance appliance(VolumesSpec());
    appliance.WriteFile({.path = kGlusterConf, .content = "role=\"2\"\ngluster_id=\"g1\"\n"});
    RunResult r =
        Sh(appliance, StatAllVolumes() + " && " + Probe({"gluster:/volume4/share", "volinfo:0:0"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    auto v = ExpectedVolumes(st);
    EXPECT_EQ(out, "gluster 0\nvolinfo 6 0x0000\n" + v["/volumeX1"] + v["/volume1"] +
                       v["/volume2"] + v["/volume3"] + v["/volume4"] + v["/volume10"]);
}

TEST(FsInfo, ExactMountPointsMatchStatfs) {
    Appliance appliance(VolumesSpec());
    RunResult r = Sh(appliance, StatAllVolumes() + " && " +
                                    Probe({"fsinfo:/volume2,/nonexistent,/volume1,/volume1/sub,"
                                           "/volume3," +
                                               std::string(kUsbMount),
                                           "fsinfo1:/volume2", "fsinfo1:/tmpRoot",
                                           "fsinfo1:/volume1/", "fsinfo:"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    ASSERT_EQ(st.size(), 5u) << r.out;
    EXPECT_EQ(out,
              "fsinfo 4\n" +
                  Fs("/volume2", "tmpfs", st["/volume2"], TLIB_FS_STATE_RO, TLIB_FS_TYPE_EXT3) +
                  "fs /nonexistent none\n" +
                  Fs("/volume1", "/dev/md2", st["/volume1"], TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT4) +
                  "fs /volume1/sub none\n" +
                  Fs("/volume3", "tmpfs", st["/volume3"], TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT3) +
                  Fs(kUsbMount, "/dev/sdq1", st[kUsbMount], TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT3) +
                  "fsinfo1 1\n" +
                  Fs("/volume2", "tmpfs", st["/volume2"], TLIB_FS_STATE_RO, TLIB_FS_TYPE_EXT3) +
                  "fsinfo1 0\nfs /tmpRoot none\n"
                  // Only the exact text of the mount point is found.
                  "fsinfo1 0\nfs /volume1/ none\n"
                  // One empty path is no mount point either.
                  "fsinfo 0\nfs  none\n");
    EXPECT_TRUE(r.Messages(LOG_ERR).empty()) << AllMessages(r);
}

TEST(FsInfo, FirstMountTableEntryFillsTheRecordOfAStackedMountPoint) {
    Appliance appliance(VolumesSpec());
    // A tmpfs mounted over "/volume1": the ext4 entry comes first in the mount table. A path
    // listed twice takes one entry each, in mount-table order; statfs sees the top mount.
    RunResult r =
        Sh(appliance, "mount -t tmpfs -o size=2m tmpfs /volume1 && " + std::string(kStatFormat) +
                          "/volume1 && " + Probe({"fsinfo:/volume1,/volume1", "fsinfo1:/volume1"}) +
                          "; umount /volume1");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    const Statfs &top = st.at("/volume1");
    EXPECT_EQ(
        out, "fsinfo 2\n" + Fs("/volume1", "/dev/md2", top, TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT4) +
                 Fs("/volume1", "tmpfs", top, TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT3) + "fsinfo1 1\n" +
                 Fs("/volume1", "/dev/md2", top, TLIB_FS_STATE_RW, TLIB_FS_TYPE_EXT4));
    EXPECT_EQ(top.TotalBytes(), 2ull << 20);
}

TEST(FsGetFsAvailSize, FollowsStatfsOfAnyPath) {
    Appliance appliance(VolumesSpec());
    RunResult r = Sh(appliance, StatAllVolumes() + " && " +
                                    Probe({"avail:/volume1", "avail:/volume3", "avail:/volume2/.",
                                           "avail:/volume3/missing", "avail:-null"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    EXPECT_EQ(out, "avail " + std::to_string(st["/volume1"].AvailBytes()) + "\navail " +
                       std::to_string(st["/volume3"].AvailBytes()) + "\navail " +
                       std::to_string(st["/volume2"].AvailBytes()) + "\navail 0\navail 0\n");
    EXPECT_GT(st["/volume3"].AvailBytes(), 0u);
    EXPECT_TRUE(Logged(r, "fs_get_fs_avail_size.cpp", "bad parameter", LOG_ERR)) << AllMessages(r);
}

TEST(FsPathEnum, FiltersByPrefixAndMountMode) {
    Appliance appliance(VolumesSpec());
    // The mount table read by other means, in its own order.
    const std::string awk = "awk '$3 != \"aufs\" && ";
    RunResult r =
        Sh(appliance, Probe({"paths"}) +
                          " && echo expect && awk '$3 != \"aufs\" {print $2}' /proc/mounts && " +
                          Probe({"paths:/volume:1"}) + " && echo expect && " + awk +
                          "$2 ~ /^\\/volume/ && $4 ~ /^rw/ {print $2}' /proc/mounts && " +
                          Probe({"paths:/volume:2"}) + " && echo expect && " + awk +
                          "$2 ~ /^\\/volume/ && $4 ~ /^ro/ {print $2}' /proc/mounts && " +
                          Probe({"paths:/volume:0"}) + " && echo expect && " + awk +
                          "$2 ~ /^\\/volume/ {print $2}' /proc/mounts && " + Probe({"paths:-:2"}) +
                          " && echo expect && " + awk + "$4 ~ /^ro/ {print $2}' /proc/mounts");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> blocks;
    std::istringstream in(r.out);
    std::string line, block;
    while (std::getline(in, line)) {
        if (line == "expect" || line.rfind("paths ", 0) == 0) {
            blocks.push_back(block);
            block.clear();
        }
        block += line + "\n";
    }
    blocks.push_back(block);
    ASSERT_EQ(blocks.size(), 11u) << r.out;
    for (std::size_t i = 1; i < blocks.size(); i += 2) {
        std::string got = blocks[i].substr(blocks[i].find('\n') + 1);
        std::string want = blocks[i + 1].substr(blocks[i + 1].find('\n') + 1);
        EXPECT_EQ(blocks[i].substr(0, blocks[i].find('\n')), "paths 0");
        EXPECT_EQ(got, want) << blocks[i];
    }
    // The volumes by mode, whatever order they were mounted in.
    EXPECT_NE(blocks[3].find("/volume1\n"), std::string::npos) << blocks[3];
    EXPECT_NE(blocks[3].find("/volume3\n"), std::string::npos) << blocks[3];
    EXPECT_EQ(blocks[3].find("/volume2\n"), std::string::npos) << blocks[3];
    EXPECT_EQ(blocks[5], "paths 0\n/volume2\n");
    EXPECT_NE(blocks[9].find("/volume2\n"), std::string::npos) << blocks[9];
}

// The volume attribute in the root's extended attribute, and how it hides volumes.
TEST(VolumeAttributeGet, ReadsTheAttributeOrFallsBackToTheMount) {
    Appliance appliance(VolumesSpec());
    RunResult r =
        Sh(appliance,
           StatAllVolumes() + " && " +
               Probe({// The writer ends the number with one byte of its own, dropped on reading.
                      "setattr:/volume1:2\\0", "setattr:/volume3:5\\n", "setattr:/volume4:x\\n",
                      "attr:/volume1/share/dir", "attr:/volume3", "attr:/volume4",
                      // No attribute: whether the root is a mount point.
                      "attr:/volume2", "attr:/volume11", "attr:/volume10/x",
                      // No volume root; no argument.
                      "attr:/tmp/x", "attr:-null",
                      // A single byte leaves nothing to read.
                      "setattr:/volume1:7", "attr:/volume1",
                      // An empty attribute counts as none.
                      "setattr:/volume1:", "attr:/volume1", "setattr:/volume1:2\\n", "volinfo:0:0",
                      "volinfo:0:3"}));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::map<std::string, Statfs> st;
    std::string out = TakeStatfs(r.out, &st);
    auto v = ExpectedVolumes(st);
    EXPECT_EQ(out,
              "setattr 0\nsetattr 0\nsetattr 0\n"
              "attr 0 2\nattr 0 5\nattr -1 -7\n"
              "attr 0 1\nattr 0 0\nattr 0 0\n"
              "attr -1 -7\nattr -1 -7\n"
              "setattr 0\nattr -1 -7\n"
              "setattr 0\nattr 0 1\n"
              "setattr 0\n"
              // /volume1 is hidden and /volume4's attribute cannot be read.
              "volinfo 4 0x0000\n" +
                  v["/volumeX1"] + v["/volume2"] + v["/volume3"] + v["/volume10"] +
                  "volinfo 5 0x0000\n" + v["/volumeX1"] + v["/volume1"] + v["/volume2"] +
                  v["/volume3"] + v["/volume10"]);
    const std::string file = "volume_attribute_get.cpp";
    EXPECT_TRUE(Logged(r, file, "Failed to read formatted data from string, errno:[0], szValue:[x]",
                       LOG_ERR))
        << AllMessages(r);
    EXPECT_TRUE(Logged(r, file, "Bad Parameter.", LOG_ERR)) << AllMessages(r);
    EXPECT_TRUE(Logged(r, "vol_tab_to_vol_info.cpp",
                       "Failed to get volume attribute over [/volume4]", LOG_ERR))
        << AllMessages(r);
}

}  // namespace
