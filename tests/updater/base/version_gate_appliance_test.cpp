// Version records and the upgrade gate inside the simulated appliance, where their syslog
// lines, the message file and the update log can be written and read back.
#include <gtest/gtest.h>
#include <syslog.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunResult;
using updater_test::HasSourcePrefix;
using updater_test::LogLinePattern;

// Runs a probe program inside a simulated appliance and compares its printed result, its syslog
// lines and the files it leaves with the expected ones. Key/value maps become VERSION files in a
// layout, the appliance is built from the finished layout, and the probe then runs in it as
// "system", "patch" or "gate". The reader tests put many roots into one appliance and probe them
// in turn. The gate tests build their appliance through a fixture, and files written by one run
// stay for the next run of the same test.
constexpr char kMessageFile[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/keloupdate.log";

using Fields = std::map<std::string, std::string>;

// Writes one key="value" line per entry, in the map's sorted key order. Values are not escaped, so
// a quote inside one would end it early; an empty map gives an empty text.
std::string KeyValueText(const Fields &fields) {
    std::string text;
    for (const auto &[key, value] : fields) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// A complete installed record, 6.2 phase 3, whose default build passes the gate. The build is text
// so that a test can pass one the reader refuses, such as nine digits.
Fields SystemVersion(const std::string &build = "25556") {
    return {{"majorversion", "6"},
            {"minorversion", "2"},
            {"buildphase", "3"},
            {"buildnumber", build},
            {"productversion", "6.2.3"}};
}

// A complete release record. The failure tests drop or replace one key of it at a time, so an
// unexpected result points to that key.
Fields PatchVersion(const std::string &build = "41890") {
    return {{"unique", "kelo_x86_ks100"},
            {"productversion", "7.0.1"},
            {"majorversion", "7"},
            {"minorversion", "0"},
            {"buildphase", "1"},
            {"buildnumber", build},
            {"extractsize", "300000"},
            {"packageextractsize", "1000"},
            {"indexdbextractsize", "2000"},
            {"kelohdpackimgextractsize", "3000"}};
}

// Works on its own copy, so calls can be nested and the caller's map stays as it was. Erasing a
// key that is not there changes nothing.
Fields Without(Fields fields, const std::string &key) {
    fields.erase(key);
    return fields;
}

// Overwrites an existing key or adds a new one, again on a copy.
Fields With(Fields fields, const std::string &key, const std::string &value) {
    fields[key] = value;
    return fields;
}

// An installed system below root ("" for the appliance's own "/").
void AddSystem(ApplianceSpec &layout, const std::string &root, const Fields &version,
               const std::string &info = "unique=\"kelo_x86_ks100\"\n") {
    layout.files.push_back(
        {.path = root + "/etc.defaults/VERSION", .content = KeyValueText(version)});
    // The default text has no os_name; a test that needs one, or needs "unique" to be missing,
    // passes its own.
    layout.files.push_back({.path = root + "/etc.defaults/keloinfo.conf", .content = info});
}

// A release keeps VERSION directly in its directory, while an installed system has it below
// "etc.defaults".
void AddPatch(ApplianceSpec &layout, const std::string &dir, const Fields &version) {
    layout.files.push_back({.path = dir + "/VERSION", .content = KeyValueText(version)});
}

// Runs the probe once per argument list and returns the output of each with the syslog
// messages that run produced (file:line prefix and text).
struct ProbeRun {
    std::string out;
    std::vector<std::string> messages;
};

ProbeRun Probe(Appliance &appliance, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {VERSION_PROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = appliance.Run(argv);
    // The probe exits with 0 even when a read or the gate is refused; the refusal is in its
    // output, as in "result=-1 code=20". Another exit status therefore means the probe itself
    // failed.
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    for (const auto &line : r.syslog) {
        // Each line is expected at error severity, including the build numbers that a passed gate
        // logs.
        EXPECT_EQ(line.severity, LOG_ERR) << line.message;
    }
    return {r.out, r.Messages()};
}

// Each message as "<file> <text>" with the line number checked and dropped.
std::vector<std::string> Texts(const std::vector<std::string> &messages) {
    std::vector<std::string> texts;
    // Captures the source file name and matches the line number after it, so "upgrade_gate.cpp:57
    // orgOVXVersion=602" becomes "upgrade_gate.cpp orgOVXVersion=602" and edits that move the
    // logging call do not break the tests.
    std::regex prefix(R"(^([a-z_]+\.cpp):\d+ )");
    for (const auto &message : messages) {
        std::smatch m;
        // A message without the prefix fails the test here but is still added unchanged, so the
        // caller's comparison shows it too.
        EXPECT_TRUE(std::regex_search(message, m, prefix)) << message;
        texts.push_back(std::regex_replace(message, prefix, "$1 "));
    }
    return texts;
}

using Lines = std::vector<std::string>;

// Each root has one thing wrong. A missing "unique" gives code 8 and an unusable version or build
// field gives code 6, whereas a product version that is too long is logged and the read still
// succeeds.
TEST(VersionRecords, SystemReadFailures) {
    struct Case {
        const char *root;
        Fields version;
        std::string info;
        const char *out;
        Lines messages;
    };
    const std::string unique = "unique=\"u\"\n";
    // The nine-digit build gives the same message as a missing one, so it counts as unreadable,
    // not as out of range. In "/old-major" the build is fine, but 0 and 99 combine to version 99,
    // which is refused; the logged numbers are build, major and minor. The 33-character product
    // version leaves the field empty, and the missing os_name reads as "OVX".
    const std::vector<Case> cases = {
        {"/no-unique",
         SystemVersion(),
         "os_name=\"OVX\"\n",
         "result=-1 code=8\n",
         {"version_info.cpp fail to read company in /no-unique/etc.defaults/keloinfo.conf"}},
        {"/no-major",
         Without(SystemVersion(), "majorversion"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp fail to read major version in /no-major/etc.defaults/VERSION"}},
        {"/no-minor",
         Without(SystemVersion(), "minorversion"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp fail to read minor version in /no-minor/etc.defaults/VERSION"}},
        {"/no-phase",
         Without(SystemVersion(), "buildphase"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp fail to read buildphase in /no-phase/etc.defaults/VERSION"}},
        {"/no-build",
         Without(SystemVersion(), "buildnumber"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp fail to read buildnumber in /no-build/etc.defaults/VERSION"}},
        {"/long-build",
         SystemVersion("123456789"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp fail to read buildnumber in /long-build/etc.defaults/VERSION"}},
        {"/build-zero",
         SystemVersion("0"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp bad buildnumber or version of system in [/build-zero]: 0, 6, 2"}},
        {"/old-major",
         With(With(SystemVersion(), "majorversion", "0"), "minorversion", "99"),
         unique,
         "result=-1 code=6\n",
         {"version_info.cpp bad buildnumber or version of system in [/old-major]: 25556, 0, "
          "99"}},
        {"/long-product",
         With(SystemVersion(), "productversion", std::string(33, 'p')),
         unique,
         "result=0 code=0\nmajor=6 minor=2 version=602 build=25556 phase=3 product=[] "
         "unique=[u] os=[OVX]\n",
         {"version_info.cpp fail to read porduct version in /long-product/etc.defaults/"
          "VERSION"}},
    };
    ApplianceSpec layout;
    // Every case has its own root directory, so one appliance serves the whole table; two cases
    // with the same root would clash.
    for (const Case &c : cases) {
        AddSystem(layout, c.root, c.version, c.info);
    }
    // The installed system at "/": paths keep the doubled slash of "%s/%s".
    AddSystem(layout, "", SystemVersion(), "os_name=\"OVX\"\n");
    Appliance appliance(layout);
    for (const Case &c : cases) {
        ProbeRun run = Probe(appliance, {"system", c.root});
        EXPECT_EQ(run.out, c.out) << c.root;
        EXPECT_EQ(Texts(run.messages), c.messages) << c.root;
    }
    // The files were laid out with root "", but the probe gets "/", which is why the logged path
    // starts with two slashes. The version record there is complete, so the code 8 comes from the
    // missing "unique" alone.
    ProbeRun run = Probe(appliance, {"system", "/"});
    EXPECT_EQ(run.out, "result=-1 code=8\n");
    EXPECT_EQ(Texts(run.messages),
              Lines{"version_info.cpp fail to read company in //etc.defaults/keloinfo.conf"});
}

// Covers three outcomes: an unusable file or a bad required field gives code 7 with a message, a
// missing "unique" gives code 9 with none, and a missing or overlong product version does not stop
// the read.
TEST(VersionRecords, PatchReadFailures) {
    struct Case {
        const char *dir;
        const char *out;
        Lines messages;
    };
    ApplianceSpec layout;
    layout.files.push_back({.path = "/empty/VERSION", .content = ""});
    layout.files.push_back({.path = "/as-dir/VERSION", .directory = true});
    // The content is a complete record, but mode 0044 withholds reading from the owner; the
    // expected result is the same as for an absent file.
    layout.files.push_back(
        {.path = "/unreadable/VERSION", .content = KeyValueText(PatchVersion()), .mode = 0044});
    // Creates only the directory, so the VERSION file in it is what is missing.
    layout.files.push_back({.path = "/absent", .directory = true});
    AddPatch(layout, "/no-unique", Without(PatchVersion(), "unique"));
    // Used twice: to lay out "/no-<key>" directories, each lacking that key, and later to probe
    // the same directories for the matching message. A required field added here is covered by
    // both loops.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"majorversion", "Fail to read new major version"},
        {"minorversion", "Fail to read new minor version"},
        {"buildphase", "Fail to read new build phase"},
        {"buildnumber", "Fail to read new build number"},
        {"extractsize", "Fail to get patch size"},
        {"packageextractsize", "Fail to get package size"},
        {"indexdbextractsize", "Fail to get indexdb size"},
        {"kelohdpackimgextractsize", "Fail to get kelohdpack size"},
    };
    for (const auto &[key, message] : fields) {
        AddPatch(layout, "/no-" + key, Without(PatchVersion(), key));
    }
    // Version 700 is acceptable, so the build of 0 alone causes the refusal.
    AddPatch(layout, "/build-zero", PatchVersion("0"));
    AddPatch(layout, "/no-product", Without(PatchVersion(), "productversion"));
    AddPatch(layout, "/long-product", With(PatchVersion(), "productversion", std::string(40, 'p')));
    Appliance appliance(layout);

    std::vector<Case> cases = {
        {"/empty", "result=-1 code=7\n", {"version_info.cpp the file [/empty/VERSION]"}},
        {"/as-dir", "result=-1 code=7\n", {"version_info.cpp the file [/as-dir/VERSION]"}},
        {"/unreadable", "result=-1 code=7\n", {"version_info.cpp the file [/unreadable/VERSION]"}},
        {"/absent", "result=-1 code=7\n", {"version_info.cpp the file [/absent/VERSION]"}},
        {"/no-unique", "result=-1 code=9\n", {}},
        {"/build-zero",
         "result=-1 code=7\n",
         {"version_info.cpp bad buildnumber or version of patch in [/build-zero/VERSION]: 0, "
          "7, 0"}},
    };
    for (const Case &c : cases) {
        ProbeRun run = Probe(appliance, {"patch", c.dir});
        EXPECT_EQ(run.out, c.out) << c.dir;
        EXPECT_EQ(Texts(run.messages), c.messages) << c.dir;
    }
    for (const auto &[key, message] : fields) {
        ProbeRun run = Probe(appliance, {"patch", "/no-" + key});
        EXPECT_EQ(run.out, "result=-1 code=7\n") << key;
        EXPECT_EQ(Texts(run.messages), Lines{"version_info.cpp " + message}) << key;
    }
    // Both product version cases must print exactly this, with an empty product and every other
    // field filled. Only the syslog tells them apart: the missing value is silent, the
    // 40-character one is logged.
    const std::string read =
        "result=0 code=0\nmajor=7 minor=0 version=700 build=41890 phase=1 product=[] "
        "unique=[kelo_x86_ks100] sizes=300000,1000,2000,3000\n";
    ProbeRun missing = Probe(appliance, {"patch", "/no-product"});
    EXPECT_EQ(missing.out, read);
    EXPECT_TRUE(missing.messages.empty()) << "a missing product version is no error";
    ProbeRun tooLong = Probe(appliance, {"patch", "/long-product"});
    EXPECT_EQ(tooLong.out, read);
    EXPECT_EQ(Texts(tooLong.messages), Lines{"version_info.cpp Fail to read new product version"});
}

// Holds the appliance for the gate tests. A test has to call Make before Gate, because Gate uses
// the appliance without checking that there is one.
class UpgradeGateRun : public ::testing::Test {
  protected:
    // An installed system below "/sys" with the given build and a release in "/upd".
    Appliance &Make(const Fields &system, const Fields &patch = PatchVersion(),
                    const std::vector<FileSpec> &extra = {}) {
        // The extra files go in after the two version records, which lets a test place something
        // at the message file's path before the gate runs.
        ApplianceSpec layout;
        AddSystem(layout, "/sys", system);
        AddPatch(layout, "/upd", patch);
        layout.files.insert(layout.files.end(), extra.begin(), extra.end());
        appliance_ = std::make_unique<Appliance>(layout);
        return *appliance_;
    }
    // Passes both flags to the probe as decimal text, the network flag first. Repeated calls share
    // one appliance, so the update log grows from run to run.
    ProbeRun Gate(int networkInstall, int allowEqual) {
        return Probe(*appliance_, {"gate", "/sys", "/upd", std::to_string(networkInstall),
                                   std::to_string(allowEqual)});
    }
    // Empty until Make fills it; a second Make in the same test would replace the appliance and
    // the files written in it.
    std::unique_ptr<Appliance> appliance_;
};

TEST_F(UpgradeGateRun, TooOldLeavesTheAdviceInTheMessageFile) {
    // 7320 is the last build that is too old. Allowing equal builds does not help, since the gate
    // stops before the builds are compared: the only message is the combined version, 6 * 100 + 2
    // = 602, and no update log appears.
    Make(SystemVersion("7320"));
    ProbeRun run = Gate(0, 1);
    EXPECT_EQ(run.out, "result=-1 code=20\n");
    EXPECT_EQ(Texts(run.messages), Lines{"upgrade_gate.cpp orgOVXVersion=602"});
    EXPECT_EQ(appliance_->ReadFileOrEmpty(kMessageFile),
              "extramsg=\"Please upgrade to OVX 6.0-7321 first.\"\n");
    EXPECT_FALSE(appliance_->Exists(kUpdateLog));
}

TEST_F(UpgradeGateRun, TheMessageReplacesOnlyItsOwnKey) {
    // Version 5.1 with build 5500 combines to 501 and gets the 5.2-5565 advice. The file already
    // holds the key twice; afterwards one line with the new value remains and the foreign key is
    // untouched.
    Make(
        With(With(SystemVersion("5500"), "majorversion", "5"), "minorversion", "1"), PatchVersion(),
        {{.path = kMessageFile, .content = "other=\"x\"\nextramsg=\"old\"\nextramsg=\"older\"\n"}});
    ProbeRun run = Gate(0, 0);
    EXPECT_EQ(run.out, "result=-1 code=20\n");
    EXPECT_EQ(Texts(run.messages), Lines{"upgrade_gate.cpp orgOVXVersion=501"});
    EXPECT_EQ(appliance_->ReadFileOrEmpty(kMessageFile),
              "other=\"x\"\nextramsg=\"Please upgrade to OVX 5.2-5565 first.\"\n");
}

TEST_F(UpgradeGateRun, AFailedMessageIsLoggedAndTheRefusalStands) {
    // A directory at the message file's path makes the write fail. The result must still be code
    // 20, so a lost message never turns a refusal into a pass.
    Make(SystemVersion("7000"), PatchVersion(), {{.path = kMessageFile, .directory = true}});
    ProbeRun run = Gate(0, 0);
    EXPECT_EQ(run.out, "result=-1 code=20\n");
    // Stops the test if the count is wrong, because the next lines index both messages.
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_TRUE(HasSourcePrefix(run.messages[0], "upgrade_gate.cpp", "orgOVXVersion=602"));
    // The whole message has to match, including the error number 0x0900; only the two line numbers
    // are left open.
    EXPECT_TRUE(std::regex_match(run.messages[1],
                                 std::regex(R"(message\.cpp:\d+ Failed to TLIBCFileSetKeyValue)"
                                            R"(\[0x0900 file_set_key_value:\d+\])")))
        << run.messages[1];
}

TEST_F(UpgradeGateRun, PassedGateWritesTheUpdateLogWithTheProductVersion) {
    // 7321 is the first build that passes with version 6.2, one above the refused 7320.
    Make(SystemVersion("7321"));
    ProbeRun run = Gate(0, 0);
    EXPECT_EQ(run.out, "result=0 code=0\n");
    EXPECT_EQ(Texts(run.messages),
              Lines{"upgrade_gate.cpp orgBuildNumber = 7321, newBuildNumber=41890"});
    // The match covers the whole file, so the log may hold this one entry and nothing else.
    EXPECT_TRUE(std::regex_match(
        appliance_->ReadFileOrEmpty(kUpdateLog),
        std::regex(LogLinePattern("Upgrade from version 6.2.3.7321 to version 7.0.1.41890"))))
        << appliance_->ReadFileOrEmpty(kUpdateLog);
    EXPECT_FALSE(appliance_->Exists(kMessageFile));
}

TEST_F(UpgradeGateRun, PassedGateWithoutProductVersionLogsTheNumbers) {
    // Without a product version the text is built from the numbers, and the phase "beta" reads as
    // 0, which gives 6.2.0 and not 6.2.3.
    Make(With(Without(SystemVersion(), "productversion"), "buildphase", "beta"));
    ProbeRun run = Gate(0, 0);
    EXPECT_EQ(run.out, "result=0 code=0\n");
    EXPECT_TRUE(std::regex_match(
        appliance_->ReadFileOrEmpty(kUpdateLog),
        std::regex(LogLinePattern("Upgrade from version 6.2.0.25556 to version 7.0.1.41890"))))
        << appliance_->ReadFileOrEmpty(kUpdateLog);
}

TEST_F(UpgradeGateRun, EqualBuildsAndDowngrades) {
    // Gives the system the same build as the default release, so only the two flags decide. The
    // build numbers are logged in all three runs, refused or not.
    Make(SystemVersion("41890"));
    struct Case {
        int networkInstall;
        int allowEqual;
        const char *out;
    };
    const Case cases[] = {
        {0, 0, "result=-1 code=10\n"},
        {1, 0, "result=0 code=0\n"},
        {0, 1, "result=0 code=0\n"},
    };
    for (const Case &c : cases) {
        ProbeRun run = Gate(c.networkInstall, c.allowEqual);
        EXPECT_EQ(run.out, c.out) << c.networkInstall << c.allowEqual;
        EXPECT_EQ(Texts(run.messages),
                  Lines{"upgrade_gate.cpp orgBuildNumber = 41890, newBuildNumber=41890"});
    }
    // The first run is refused and the other two pass, so the shared log must hold the same entry
    // exactly twice.
    std::string line = LogLinePattern("Upgrade from version 6.2.3.41890 to version 7.0.1.41890");
    EXPECT_TRUE(std::regex_match(appliance_->ReadFileOrEmpty(kUpdateLog), std::regex(line + line)))
        << "one line per passed gate, none for the refusal";
}

TEST_F(UpgradeGateRun, NetworkInstallSkipsTheTooOldGateButNotTheBuildOrder) {
    // In place, build 5000 would be refused as too old with code 20. The network flag skips that
    // check, and the result is code 10 because 4999 is below 5000.
    Make(SystemVersion("5000"), PatchVersion("4999"));
    ProbeRun run = Gate(1, 0);
    EXPECT_EQ(run.out, "result=-1 code=10\n");
    EXPECT_EQ(Texts(run.messages),
              Lines{"upgrade_gate.cpp orgBuildNumber = 5000, newBuildNumber=4999"});
    EXPECT_FALSE(appliance_->Exists(kMessageFile));
}

TEST_F(UpgradeGateRun, MajorVersionOneIsRefusedFirst) {
    // The system is also too old, so code 13 in place of 20, together with the absent message
    // file, fixes the order of the two checks.
    Make(SystemVersion("5000"), With(PatchVersion(), "majorversion", "1"));
    ProbeRun run = Gate(0, 0);
    EXPECT_EQ(run.out, "result=-1 code=13\n");
    EXPECT_EQ(Texts(run.messages), Lines{"upgrade_gate.cpp orgMajorVersion=6, patch version: 1"});
    EXPECT_FALSE(appliance_->Exists(kMessageFile)) << "refused before the too-old gate";
}

}  // namespace
