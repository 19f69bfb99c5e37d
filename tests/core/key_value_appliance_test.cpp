// The key-value writers on file systems that the host must not be put in: full and
// read-only. Runs the probe inside a simulated appliance.
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using kelosim::VolumeSpec;

// Both tests' edits to k, setting it to new or replacing old with new, turn this text into
// "a=1\nk=new\n", so one expected content serves both writers.
constexpr const char kConf[] = "a=1\nk=old\n";

// The result is pasted into a shell script, so the shell splits args at spaces and expands special
// characters; an argument that contains either needs its own quotes.
std::string Probe(const std::string &args) {
    return std::string(KEY_VALUE_PROBE_BIN) + " " + args;
}

// One call runs the whole script in one shell. In a chain joined by && the first command that
// fails stops the rest and gives the exit code. The probe must therefore exit with 0 even when a
// writer fails, which is why the tests read the failure from the printed result=-1 line.
RunResult Sh(Appliance &appliance, const std::string &script) {
    return appliance.Run({"/bin/sh", "-c", script});
}

ApplianceSpec WithVolume(VolumeSpec volume) {
    ApplianceSpec layout;
    layout.volumes.push_back(std::move(volume));
    return layout;
}

struct FullCase {
    const char *name;
    const char *fsType;
    unsigned sizeMiB;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FullCase. Without it a failed case is printed as the raw bytes of the struct.
void PrintTo(const FullCase &c, std::ostream *os) {
    *os << c.name;
}

class FullFileSystem : public ::testing::TestWithParam<FullCase> {};

// With no space left every writer fails at a write step, the old file stays byte for byte,
// and neither a temporary file nor a half-created new file is left behind.
TEST_P(FullFileSystem, WritersFailAndLeaveEveryFileAsItWas) {
    const FullCase &c = GetParam();
    Appliance appliance(WithVolume({.fsType = c.fsType,
                                    .sizeMiB = c.sizeMiB,
                                    .files = {{.path = "keloinfo.conf", .content = kConf}}}));
    // The filler has to come first, so that the three writers meet a volume with no room. The -A
    // makes ls show names that begin with a dot, so a hidden temporary file would appear in the
    // listing too.
    RunResult r =
        Sh(appliance, Probe("fill /volume1/filler") + " && " +
                          Probe("set /volume1/keloinfo.conf k new") + " && " +
                          Probe("replace /volume1/keloinfo.conf old new") + " && " +
                          Probe("set /volume1/fresh.conf k v") + " && " + "ls -A /volume1");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::smatch m;
    // The match has to cover the whole output. A dot doesn't match a newline here, so each result
    // group holds exactly one line, and the last group, which allows newlines, takes the complete
    // ls listing. The groups point into r.out, which must stay unchanged while m is in use.
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("filled=[0-9]+\n"
                                            "(result=.*)\n(result=.*)\n(result=.*)\n"
                                            "((?:.|\n)*)")))
        << r.out;
    EXPECT_EQ(m[1], "result=-1 code=0x0B00 file=file_set_key_value");
    EXPECT_EQ(m[2], "result=-1 code=0x0B00 file=file_replace_sub_str");
    // Setting a key in fresh.conf, which doesn't exist yet, has to report the same code as setting
    // it in the existing file.
    EXPECT_EQ(m[3], "result=-1 code=0x0B00 file=file_set_key_value");
    std::string names = m[4];
    // ext4 makes a lost+found directory and tmpfs doesn't; removing that line lets one expected
    // listing serve both.
    names = std::regex_replace(names, std::regex("lost\\+found\n"), "");
    EXPECT_EQ(names, "filler\nkeloinfo.conf\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/keloinfo.conf"), kConf);
}

// The lambda's text becomes the end of the test name, so each name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(KeyValue, FullFileSystem,
                         ::testing::Values(FullCase{"tmpfs", "tmpfs", 1},
                                           FullCase{"ext4", "ext4", 8}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KeyValueReadOnly, WritersFailWithoutTouchingTheFile) {
    // Remounted read-only inside the run, so even root cannot write, and back to read-write
    // before the run ends so that the volume can be read out afterwards.
    Appliance appliance(WithVolume(
        {.fsType = "ext4", .sizeMiB = 8, .files = {{.path = "keloinfo.conf", .content = kConf}}}));
    // The cat comes before the ls, so the content stands between the result lines and the names in
    // the output compared below. The remount to read-write is reached only if every earlier
    // command exits with 0.
    RunResult r = Sh(appliance, "mount -o remount,ro /volume1 && " +
                                    Probe("set /volume1/keloinfo.conf k new") + " && " +
                                    Probe("replace /volume1/keloinfo.conf old new") + " && " +
                                    Probe("set /volume1/fresh.conf k v") + " && " +
                                    "cat /volume1/keloinfo.conf && ls -A /volume1 && "
                                    "mount -o remount,rw /volume1");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, std::string("result=-1 code=0x0900 file=file_set_key_value\n"
                                 "result=-1 code=0x0900 file=file_replace_sub_str\n"
                                 "result=-1 code=0x0900 file=file_set_key_value\n") +
                         kConf + "keloinfo.conf\nlost+found\n");
}

TEST(KeyValueCheck, LogsAFailedReadAtDebugLevel) {
    ApplianceSpec layout;
    // Both keys are in one file, so the 600-character value is what sets the failing read of long
    // apart from the successful read of short.
    layout.files.push_back({.path = "/etc/keloinfo.conf",
                            .content = "long=" + std::string(600, 'v') + "\nshort=yes\n"});
    Appliance appliance(layout);
    // The last argument, 7, is the value of LOG_DEBUG, the level at which the messages are
    // collected below. YES matches the stored yes, so the comparison ignores case and gives
    // result=1; a value that can't be read counts as no match and gives result=0.
    RunResult r = Sh(appliance, Probe("check /etc/keloinfo.conf long vvv 7") + " && " +
                                    Probe("check /etc/keloinfo.conf short YES 7") + " && " +
                                    Probe("check /etc/missing.conf short yes 7"));
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("result=0 .*\nresult=1 .*\nresult=0 .*\n")))
        << r.out;
    auto debug = r.Messages(LOG_DEBUG);
    // Three checks give two messages, because the one that matches logs nothing.
    ASSERT_EQ(debug.size(), 2u) << r.out;
    // The source line numbers are matched as \d+, so edits to the library don't break the test;
    // the key and the error code are matched exactly.
    EXPECT_TRUE(std::regex_match(debug[0], std::regex(R"(file_check_key_value\.cpp:\d+ )"
                                                      R"(TLIBCFileGetKeyValue\(long\) failed )"
                                                      R"(\[0x0100 file_get_key_value:\d+\])")))
        << debug[0];
    EXPECT_TRUE(std::regex_match(debug[1], std::regex(R"(file_check_key_value\.cpp:\d+ )"
                                                      R"(TLIBCFileGetKeyValue\(short\) failed )"
                                                      R"(\[0x0900 file_get_key_value:\d+\])")))
        << debug[1];
    EXPECT_TRUE(r.Messages(LOG_ERR).empty());
}

// The content reaches the disk before the name shows it, and the owner is set before the
// mode (changing the owner clears the set-ID bits): the probe records the order of the calls
// on the temporary file.
TEST(KeyValueRewrite, SyncsOwnsAndModesTheNewFileBeforeTheRename) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *result;
    };
    const Case cases[] = {
        {"set a key", {"set", "/tmp/app.conf", "k", "new"}, "result=1"},
        {"replace a text", {"replace", "/tmp/app.conf", "old", "new"}, "result=1"},
    };
    // fsync covers only what the kernel already has, so the stdio buffer must be flushed before
    // it. The whole list is compared, so an extra, missing or swapped call on the temporary file
    // fails the test.
    const std::vector<std::string> order = {"fflush TEMP", "fsync TEMP",  "fchown TEMP",
                                            "fchmod TEMP", "fclose TEMP", "rename TEMP app.conf"};
    for (const auto &c : cases) {
        // Each case gets a new appliance, since the writer changes app.conf and the next case
        // needs k=old again.
        ApplianceSpec layout;
        layout.files.push_back({.path = "/tmp/app.conf", .content = kConf, .mode = 0640});
        Appliance appliance(layout);
        // No shell is involved here, so each element reaches the probe as one argument, unchanged.
        std::vector<std::string> argv = {IO_CALLS_PROBE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = appliance.Run(argv);
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        std::istringstream out(r.out);
        std::string line;
        // The first line is the writer's result and the rest are recorded calls, of which only
        // those that name TEMP are kept.
        std::getline(out, line);
        EXPECT_EQ(line, c.result) << c.name;
        std::vector<std::string> onTemp;
        while (std::getline(out, line)) {
            if (line.find("TEMP") != std::string::npos) {
                onTemp.push_back(line);
            }
        }
        EXPECT_EQ(onTemp, order) << c.name << "\n" << r.out;
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/app.conf"), "a=1\nk=new\n") << c.name;
    }
}

}  // namespace
