// The key-vault re-key hook end to end: updater -k pre on an installed build old enough for
// it, in a simulated appliance whose serial number, interface addresses and boot partition the
// test sets. The test derives the keys itself with libsodium from what it laid down (and from
// the processor as the appliance shows it), seals the vault it needs and opens what the hook
// left.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "update_fixture.h"
#include "updater/hooks/key_vault.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

constexpr char kBootDevice[] = "/dev/keloboot2";
constexpr char kVault[] = "/dev/keloboot2/Sone.9";
constexpr char kVaultTemp[] = "/dev/keloboot2/Sone.9.new";
constexpr char kSerial[] = "1830PDN123456";
constexpr std::size_t kDataSize = 496;

using Mac = std::array<std::uint8_t, 6>;
const std::vector<Mac> kMacs = {{0x00, 0x11, 0x32, 0xa1, 0xb2, 0xc3},
                                {0x00, 0x11, 0x32, 0x0f, 0xe0, 0x7d}};

const std::vector<std::string> kPackages = {"ContainerHub", "VirtHost", "MailDepot-Server",
                                            "RapidXfer"};

std::string LibDir(const std::string &package) {
    return "/var/packages/" + package + "/target/lib/";
}

// The eight copies of the PKI library the hook removes after a re-key.
std::vector<std::string> PkiLibraries() {
    std::vector<std::string> paths;
    for (const auto &package : kPackages) {
        paths.push_back(LibDir(package) + "libkelopki.so");
        paths.push_back(LibDir(package) + "libkelopki.so.6");
    }
    return paths;
}

// Beside them, files the hook leaves alone.
std::vector<std::string> OtherLibraries() {
    std::vector<std::string> paths;
    for (const auto &package : kPackages) {
        paths.push_back(LibDir(package) + "libkelopki.so.6.1");
        paths.push_back(LibDir(package) + "libother.so");
    }
    return paths;
}

// ---- The keys, as the test derives them --------------------------------------------------

const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::string Hash(const std::string &data, std::size_t length) {
    std::string out(length, '\0');
    EXPECT_EQ(crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), length, Bytes(data),
                                 data.size(), nullptr, 0),
              0);
    return out;
}

std::string MacLines(const std::vector<Mac> &macs, bool upper) {
    std::string text;
    for (const auto &mac : macs) {
        char line[16];
        std::snprintf(line, sizeof line,
                      upper ? "%02X%02X%02X%02X%02X%02X\n" : "%02x%02x%02x%02x%02x%02x\n", mac[0],
                      mac[1], mac[2], mac[3], mac[4], mac[5]);
        text += line;
    }
    return text;
}

std::string MacPiece(const std::vector<Mac> &macs) {
    std::string bytes;
    for (const auto &mac : macs) {
        bytes.append(mac.begin(), mac.end());
    }
    return Hash(bytes, 16);
}

// The processor's signature and brand string, read here with CPUID.
std::string CpuIdPiece(std::size_t length = 16) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[4] = {};
    EXPECT_NE(__get_cpuid(1, &regs[0], &regs[1], &regs[2], &regs[3]), 0);
    std::string data(reinterpret_cast<const char *>(&regs[0]), 4);
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_NE(__get_cpuid(0x80000002 + i, &regs[0], &regs[1], &regs[2], &regs[3]), 0);
        std::memcpy(brand + 16 * i, regs, sizeof regs);
    }
    return Hash(data + std::string(brand, strnlen(brand, 48)), length);
#else
    ADD_FAILURE() << "the vault's processor piece needs x86 CPUID";
    return {};
#endif
}

// /proc/cpuinfo without its clock and bogomips lines.
std::string CpuInfoPiece(const std::string &cpuinfo, std::size_t length = 16) {
    std::string kept;
    std::istringstream in(cpuinfo);
    for (std::string line; std::getline(in, line);) {
        if (line.find("cpu MHz\t\t:") == std::string::npos &&
            line.find("bogomips\t:") == std::string::npos) {
            kept += line + (in.eof() ? "" : "\n");
        }
    }
    return Hash(kept, length);
}

struct Keys {
    std::string current, legacy, nonce;
};

Keys DeriveKeys(const std::string &serial, const std::vector<Mac> &macs,
                const std::string &cpuinfo) {
    std::string serialPiece = Hash(serial, 16);
    std::string macPiece = MacPiece(macs);
    return {Hash(serialPiece + macPiece + CpuIdPiece(), 32),
            Hash(serialPiece + macPiece + CpuInfoPiece(cpuinfo), 32), Hash(serial, 24)};
}

std::string Seal(const std::string &data, const std::string &key, const std::string &nonce) {
    std::string sealed(data.size() + crypto_secretbox_MACBYTES, '\0');
    EXPECT_EQ(crypto_secretbox_easy(reinterpret_cast<unsigned char *>(sealed.data()), Bytes(data),
                                    data.size(), Bytes(nonce), Bytes(key)),
              0);
    return sealed;
}

std::optional<std::string> Open(const std::string &sealed, const std::string &key,
                                const std::string &nonce) {
    if (sealed.size() < crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    std::string data(sealed.size() - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(data.data()), Bytes(sealed),
                                   sealed.size(), Bytes(nonce), Bytes(key)) != 0) {
        return std::nullopt;
    }
    return data;
}

// Vault contents with every byte value, zeros among them.
std::string VaultData() {
    std::string data(kDataSize, '\0');
    for (std::size_t i = 0; i < kDataSize; ++i) {
        data[i] = static_cast<char>((i * 37 + 11) & 0xff);
    }
    return data;
}

// ---- The appliance ------------------------------------------------------------------------

struct Hardware {
    std::string serial = kSerial;
    std::string netifNum = "2\n";
    // The addresses file: the two addresses and a third line the count leaves out, malformed
    // so that reading it would fail the piece.
    std::string macText = MacLines(kMacs, false) + "not an address\n";
    std::string info;  // lines added to "/etc.defaults/keloinfo.conf"
};

// An installed build that still takes the re-key, the packages' libraries in place.
ApplianceSpec VaultAppliance(const Hardware &hardware) {
    ApplianceSpec layout = updater_test::UpdateAppliance();
    updater_test::SetHardware(layout, "", "23722");
    layout.kernel["kelo_serial"] = hardware.serial + "\n";
    layout.kernel["kelo_internal_netif_num"] = hardware.netifNum;
    layout.kernel["kelo_mac_addresses"] = hardware.macText;
    updater_test::FindFile(layout.files, "/etc.defaults/keloinfo.conf")->content += hardware.info;
    for (const auto &path : PkiLibraries()) {
        layout.files.push_back({.path = path, .content = "library", .mode = 0755});
    }
    for (const auto &path : OtherLibraries()) {
        layout.files.push_back({.path = path, .content = "kept", .mode = 0755});
    }
    return layout;
}

std::string ApplianceCpuInfo(Appliance &appliance) {
    RunResult r = appliance.Run({"/bin/cat", "/proc/cpuinfo"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_NE(r.out, "");
    return r.out;
}

void LayVault(Appliance &appliance, const std::string &sealed) {
    appliance.WriteDeviceFile(kBootDevice, {.path = "Sone.9", .content = sealed, .mode = 0400});
}

RunResult RunPreHooks(Appliance &appliance, const updater_test::Recording &recording = {}) {
    return updater_test::Update(appliance, {"-k", "pre"}, recording);
}

// The vault's messages with their levels, the hook's own without their
// "key_vault_hook.cpp:<line> " prefix.
std::vector<std::pair<int, std::string>> VaultMessages(const RunResult &r) {
    static const std::regex hook(R"(key_vault_hook\.cpp:\d+ (.*))");
    static const std::regex vault(R"((fail to |unable to |invalid Vault).*)");
    std::vector<std::pair<int, std::string>> messages;
    for (const auto &line : r.syslog) {
        std::smatch m;
        if (std::regex_match(line.message, m, hook)) {
            messages.emplace_back(line.severity, m[1]);
        } else if (std::regex_match(line.message, vault)) {
            messages.emplace_back(line.severity, line.message);
        }
    }
    return messages;
}

// The runner's lines about the re-key entry and the entry after it.
std::vector<std::string> RunnerLines(const RunResult &r) {
    static const std::regex runner(R"(hook_runner\.cpp:\d+ (.*(23722|25000).*))");
    std::vector<std::string> lines;
    for (const auto &message : r.Messages()) {
        std::smatch m;
        if (std::regex_match(message, m, runner)) {
            lines.push_back(m[1]);
        }
    }
    return lines;
}

// The hook is soft: -k pre goes on to the next entry and ends with 0 either way.
void ExpectSoftHook(const RunResult &r, bool failed) {
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    std::vector<std::string> lines = {"execute hook action for version: 23722"};
    if (failed) {
        lines.push_back("failed to execute action: 23722");
    }
    lines.push_back("execute hook action for version: 25000");
    EXPECT_EQ(RunnerLines(r), lines);
}

void ExpectLibraries(const Appliance &appliance, bool pkiPresent) {
    for (const auto &path : PkiLibraries()) {
        EXPECT_EQ(appliance.Exists(path), pkiPresent) << path;
    }
    for (const auto &path : OtherLibraries()) {
        EXPECT_TRUE(appliance.Exists(path)) << path;
    }
}

// No message holds the identity the keys come from.
void ExpectNoIdentityLogged(const RunResult &r, const Hardware &hardware) {
    std::vector<std::string> secrets = {hardware.serial};
    std::istringstream lines(hardware.macText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            secrets.push_back(line);
        }
    }
    for (const auto &message : r.Messages()) {
        for (const auto &secret : secrets) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

mode_t FileMode(const Appliance &appliance, const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(appliance.HostPath(path).c_str(), &st), 0) << path;
    return st.st_mode;
}

class KeyVault : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// ---- Re-keying ----------------------------------------------------------------------------

TEST_F(KeyVault, ALegacyVaultIsSealedAgainUnderTheCurrentKeyAndThePackagedLibrariesGo) {
    struct Case {
        const char *name;
        Hardware hardware;
        std::vector<Mac> macs;                // the addresses the keys are made of
        std::vector<kelosim::FileSpec> boot;  // more files on the boot partition
        bool toldVfat = false;                // the boot partition told to be vfat
    };
    Hardware upperCase;
    upperCase.netifNum = "1";
    upperCase.macText = MacLines({kMacs[1]}, true);
    Hardware plainSerialOnDualHead;
    plainSerialOnDualHead.info = "support_dual_head=\"yes\"\nsupport_xa=\"YES\"\n";
    const Case cases[] = {
        {"two interfaces, a third line left unread", Hardware{}, kMacs, {}},
        {"one interface in upper-case digits, no further line", upperCase, {kMacs[1]}, {}},
        // "YES" is not "yes": the kernel's serial, where the extended query has none to give.
        {"an extended-model flag that is not exactly yes", plainSerialOnDualHead, kMacs, {}},
        {"a link left at the temporary name is replaced, not followed",
         Hardware{},
         kMacs,
         {{.path = "Sone.9.new", .symlinkTarget = "zImage"}}},
        {"the boot partition told vfat", Hardware{}, kMacs, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(VaultAppliance(c.hardware));
        Keys keys = DeriveKeys(c.hardware.serial, c.macs, ApplianceCpuInfo(appliance));
        const std::string data = VaultData();
        LayVault(appliance, Seal(data, keys.legacy, keys.nonce));
        for (const auto &file : c.boot) {
            appliance.WriteDeviceFile(kBootDevice, file);
        }

        RunResult r = RunPreHooks(appliance, {.vfat = c.toldVfat ? kBootDevice : ""});

        ExpectSoftHook(r, false);
        EXPECT_EQ(VaultMessages(r), (std::vector<std::pair<int, std::string>>{}));
        std::string vault = appliance.ReadFileOrEmpty(kVault);
        EXPECT_EQ(vault.size(), 512u);
        EXPECT_EQ(Open(vault, keys.current, keys.nonce), data);
        EXPECT_EQ(FileMode(appliance, kVault), S_IFREG | 0400);
        EXPECT_FALSE(appliance.Exists(kVaultTemp));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/dev/keloboot2/zImage"), updater_test::kZImage);
        // The new vault is on the disk before it takes the old one's name, and the name is on
        // the disk before the hook reports success: on vfat, where the renamed file's entry is
        // written with it, the vault is synced again before the directory.
        std::vector<std::string> syncs = {"fsync /tmp/bootmnt/Sone.9.new",
                                          "rename /tmp/bootmnt/Sone.9.new /tmp/bootmnt/Sone.9"};
        if (c.toldVfat) {
            syncs.push_back("fsync /tmp/bootmnt/Sone.9");
        }
        syncs.push_back("fsync /tmp/bootmnt");
        EXPECT_EQ(updater_test::Calls(appliance, {"fsync /tmp/bootmnt", "rename /tmp/bootmnt"}),
                  syncs);
        ExpectLibraries(appliance, false);
        ExpectNoIdentityLogged(r, c.hardware);
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

// A vault sealed under the current key, by the hook's own earlier run, is left alone.
TEST_F(KeyVault, ACurrentVaultIsLeftAsItIsWithTheLibraries) {
    Hardware hardware;
    Appliance appliance(VaultAppliance(hardware));
    Keys keys = DeriveKeys(hardware.serial, kMacs, ApplianceCpuInfo(appliance));
    LayVault(appliance, Seal(VaultData(), keys.legacy, keys.nonce));
    RunResult first = RunPreHooks(appliance);
    ExpectSoftHook(first, false);
    std::string resealed = appliance.ReadFileOrEmpty(kVault);
    ASSERT_EQ(Open(resealed, keys.current, keys.nonce), VaultData());
    for (const auto &path : PkiLibraries()) {
        appliance.WriteFile({.path = path, .content = "reinstalled"});
    }

    RunResult r = RunPreHooks(appliance);

    ExpectSoftHook(r, false);
    EXPECT_EQ(VaultMessages(r),
              (std::vector<std::pair<int, std::string>>{{LOG_ERR, "new vault, skip update"}}));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kVault), resealed);
    ExpectLibraries(appliance, true);
    updater_test::ExpectBootMediaReleased(r, appliance);
}

// The processor pieces read nothing but the processor and /proc/cpuinfo, so they run here,
// outside an appliance.
TEST_F(KeyVault, PiecesTakeALengthFrom16To64AndRefuseAnyOther) {
    std::string cpuinfo = updater_test::HostFileContent("/proc/cpuinfo");
    ASSERT_NE(cpuinfo, "");
    for (std::size_t length : {16u, 17u, 40u, 64u}) {
        SCOPED_TRACE(length);
        std::string out(length, '\0');
        EXPECT_TRUE(HashCpuIdentity(reinterpret_cast<unsigned char *>(out.data()), length));
        EXPECT_EQ(out, CpuIdPiece(length));
        EXPECT_TRUE(HashCpuInfoText(reinterpret_cast<unsigned char *>(out.data()), length));
        EXPECT_EQ(out, CpuInfoPiece(cpuinfo, length));
    }
    using Piece = bool (*)(unsigned char *, std::size_t);
    const std::pair<const char *, Piece> pieces[] = {{"serial", HashSerialNumber},
                                                     {"interfaces", HashMacAddresses},
                                                     {"processor", HashCpuIdentity},
                                                     {"processor text", HashCpuInfoText}};
    for (const auto &[name, piece] : pieces) {
        for (std::size_t length : {0u, 15u, 65u}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(length));
            std::string out(65, 'x');
            EXPECT_FALSE(piece(reinterpret_cast<unsigned char *>(out.data()), length));
            EXPECT_EQ(out, std::string(65, 'x'));
        }
    }
}

// ---- Failures -----------------------------------------------------------------------------

enum class VaultForm { Legacy, Short, Foreign, Missing, Directory };

TEST_F(KeyVault, AFailureLeavesTheVaultAndTheLibrariesAsTheyWere) {
    struct Case {
        const char *name;
        Hardware hardware;
        VaultForm vault;
        std::vector<std::pair<int, std::string>> messages;
    };
    const std::vector<std::pair<int, std::string>> noKeys = {
        {LOG_ERR, "fail to get key"},
        {LOG_ERR, "fail to get legacy key"},
        {LOG_ERR, "UpdateKeloPKIVaultKey fail (load)"}};
    auto macs = [](const std::string &count, const std::string &text) {
        Hardware hardware;
        hardware.netifNum = count;
        hardware.macText = text;
        return hardware;
    };
    const std::string good = MacLines({kMacs[0]}, false);
    Hardware dualHead;
    dualHead.info = "support_dual_head=\"yes\"\nsupport_xa=\"yes\"\n";
    const Case cases[] = {
        {"a vault of 511 bytes",
         Hardware{},
         VaultForm::Short,
         {{LOG_CRIT, "invalid Vault: st_size"}, {LOG_ERR, "UpdateKeloPKIVaultKey fail (load)"}}},
        {"a vault that opens with neither key",
         Hardware{},
         VaultForm::Foreign,
         {{LOG_ERR, "fail to decrypt vault"}, {LOG_ERR, "UpdateKeloPKIVaultKey fail (load)"}}},
        {"no vault",
         Hardware{},
         VaultForm::Missing,
         {{LOG_CRIT, "unable to load the Vault (open), No such file or directory"},
          {LOG_ERR, "UpdateKeloPKIVaultKey fail (load)"}}},
        {"a directory at the vault's name",
         Hardware{},
         VaultForm::Directory,
         {{LOG_CRIT, "invalid Vault: !S_ISREG"}, {LOG_ERR, "UpdateKeloPKIVaultKey fail (load)"}}},
        {"no internal interface", macs("0\n", good), VaultForm::Legacy, noKeys},
        {"more interfaces than the kernel allows", macs("65536\n", good), VaultForm::Legacy,
         noKeys},
        {"a count that is no number", macs("two\n", good), VaultForm::Legacy, noKeys},
        {"more interfaces than address lines", macs("3\n", MacLines(kMacs, false)),
         VaultForm::Legacy, noKeys},
        {"an address line too long", macs("2\n", good + "0011320fe07d0\n"), VaultForm::Legacy,
         noKeys},
        {"an address line too short", macs("2\n", "0011320fe07\n" + good + good), VaultForm::Legacy,
         noKeys},
        {"an address that is not hexadecimal", macs("1\n", "0011320fe07g\n"), VaultForm::Legacy,
         noKeys},
        {"an address with a sign a looser parser takes", macs("1\n", "+011320fe07d\n"),
         VaultForm::Legacy, noKeys},
        {"the last address without its line break", macs("1\n", "0011320fe07d"), VaultForm::Legacy,
         noKeys},
        // The extended query has no serial on a dual-head model outside a running pair.
        {"the extended-model serial that cannot be had", dualHead, VaultForm::Legacy, noKeys},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(VaultAppliance(c.hardware));
        Keys keys = DeriveKeys(kSerial, kMacs, ApplianceCpuInfo(appliance));
        std::string sealed = Seal(VaultData(), keys.legacy, keys.nonce);
        switch (c.vault) {
            case VaultForm::Legacy:
                break;
            case VaultForm::Short:
                sealed.pop_back();
                break;
            case VaultForm::Foreign: {
                std::string otherKey(32, '\x5a');
                sealed = Seal(VaultData(), otherKey, keys.nonce);
                break;
            }
            case VaultForm::Missing:
            case VaultForm::Directory:
                sealed.clear();
                break;
        }
        if (c.vault == VaultForm::Directory) {
            appliance.WriteDeviceFile(kBootDevice, {.path = "Sone.9", .directory = true});
        } else if (c.vault != VaultForm::Missing) {
            LayVault(appliance, sealed);
        }

        RunResult r = RunPreHooks(appliance);

        ExpectSoftHook(r, true);
        EXPECT_EQ(VaultMessages(r), c.messages);
        if (!sealed.empty()) {
            EXPECT_EQ(appliance.ReadFile(kVault), sealed);
        }
        EXPECT_EQ(appliance.Exists(kVault), c.vault != VaultForm::Missing);
        EXPECT_FALSE(appliance.Exists(kVaultTemp));
        ExpectLibraries(appliance, true);
        ExpectNoIdentityLogged(r, c.hardware);
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

// The new vault is written beside the old one; when that fails at any step the old one stays
// whole and the half-written one goes.
TEST_F(KeyVault, AFlushThatFailsKeepsTheOldVaultAndLeavesNoTemporaryFile) {
    struct Case {
        const char *name;
        std::string prepare;  // run on the boot partition mounted at "/tmp/prep"
        std::string message;
    };
    // A large file leaves free the blocks of the page its last write could not finish; small
    // files then take those one by one.
    const std::string kFillPartition =
        "cat /dev/zero > /tmp/prep/filler 2>/dev/null;"
        " i=0; while head -c 512 /dev/zero > /tmp/prep/small$i 2>/dev/null; do i=$((i+1)); done";
    const Case cases[] = {
        {"the boot partition is full", kFillPartition,
         "unable to flush the Vault (write), No space left on device"},
        {"the old vault cannot be replaced", "chattr +i /tmp/prep/Sone.9",
         "unable to flush the Vault (rename), Operation not permitted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Hardware hardware;
        Appliance appliance(VaultAppliance(hardware));
        Keys keys = DeriveKeys(hardware.serial, kMacs, ApplianceCpuInfo(appliance));
        const std::string sealed = Seal(VaultData(), keys.legacy, keys.nonce);
        LayVault(appliance, sealed);
        RunResult prepared =
            appliance.Run({"/bin/sh", "-c",
                           "mkdir -p /tmp/prep && mount /dev/keloboot2 /tmp/prep && { " +
                               c.prepare + "; } && umount /tmp/prep"});
        ASSERT_EQ(prepared.ExitCode(), 0) << prepared.err;

        RunResult r = RunPreHooks(appliance);

        ExpectSoftHook(r, true);
        EXPECT_EQ(VaultMessages(r),
                  (std::vector<std::pair<int, std::string>>{
                      {LOG_CRIT, c.message}, {LOG_ERR, "UpdateKeloPKIVaultKey fail (flush)"}}));
        EXPECT_EQ(appliance.ReadFile(kVault), sealed);
        EXPECT_FALSE(appliance.Exists(kVaultTemp));
        ExpectLibraries(appliance, true);
        updater_test::ExpectBootMediaReleased(r, appliance);
    }
}

// Once the new vault has its name, the re-key is done: a directory flush that fails after
// the rename is logged, and the libraries that know only the legacy key go all the same (a
// later run, finding a current vault, would never remove them).
TEST_F(KeyVault, AFailedDirectoryFlushAfterTheRenameStillFinishesTheReKey) {
    Hardware hardware;
    Appliance appliance(VaultAppliance(hardware));
    Keys keys = DeriveKeys(hardware.serial, kMacs, ApplianceCpuInfo(appliance));
    const std::string data = VaultData();
    LayVault(appliance, Seal(data, keys.legacy, keys.nonce));

    RunResult r = RunPreHooks(appliance, {.failFsync = "/tmp/bootmnt"});

    ExpectSoftHook(r, false);
    EXPECT_EQ(VaultMessages(r),
              (std::vector<std::pair<int, std::string>>{
                  {LOG_CRIT, "unable to flush the Vault (fsync directory), Input/output error"}}));
    EXPECT_EQ(Open(appliance.ReadFileOrEmpty(kVault), keys.current, keys.nonce), data);
    EXPECT_FALSE(appliance.Exists(kVaultTemp));
    ExpectLibraries(appliance, false);
    updater_test::ExpectBootMediaReleased(r, appliance);
}

// A boot partition that never mounts: five tries, each failed one followed by an unmount,
// and the closing unmount all the same.
TEST_F(KeyVault, APartitionThatDoesNotMountIsTriedFiveTimesAndStillUnmounted) {
    ApplianceSpec layout = VaultAppliance(Hardware{});
    layout.bootPartitions[1].fsType.clear();  // no file system on it
    Appliance appliance(layout);

    RunResult r = RunPreHooks(appliance);

    ExpectSoftHook(r, true);
    EXPECT_EQ(
        VaultMessages(r),
        (std::vector<std::pair<int, std::string>>{{LOG_ERR, "UpdateKeloPKIVaultKey fail (open)"}}));
    std::vector<std::string> steps;
    for (const auto &call : updater_test::Calls(appliance, {"mount ", "umount "})) {
        if (call.find(" /tmp/bootmnt") != std::string::npos) {
            steps.push_back(call.substr(0, call.find(' ')));
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(), {"mount", "mount", "umount"});  // ext2, vfat
    }
    expected.push_back("umount");
    EXPECT_EQ(steps, expected);
    ExpectLibraries(appliance, true);
    updater_test::ExpectBootMediaReleased(r, appliance);
}

}  // namespace
