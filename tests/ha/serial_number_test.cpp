// The pair's serial numbers: from the cluster configuration, else from the kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>

#include "ha_appliance.h"

namespace {

using ha_test::HasLog;
using ha_test::Node;
using ha_test::Probe;
using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// Runs serial lookups on simulated appliances and compares the printed return value, error code
// and buffer bytes with a table. A case builds a layout from configuration text and kernel files,
// starts an appliance on it and sends one step through Probe. The log then tells which source was
// tried or why the call was refused. The last two tests look at the cache file a lookup leaves on
// the appliance and at which existing cache files may answer.
constexpr char kFromConf[] = "Failed to get HA serial number from conf.";

// A step reads "serial:kind:size", with "null" as the size for a missing buffer. The expected
// output has no line break at its end; the loops add it.
struct Case {
    const char *name;
    std::string conf;
    std::map<std::string, std::string> kernel;
    std::string step;
    // "\0" is a zero byte, "." a byte left untouched.
    std::string out;
    bool fellBack;  // the configuration had no answer
};

TEST(HAGetSerialNumber, ConfigurationFirstThenTheKernel) {
    // The main serial has 12 characters before its line break, so with the closing zero it needs
    // 13 bytes: size 13 holds it and size 12 does not.
    const std::map<std::string, std::string> kernel = {{"kelo_serial", "ABCDEFGHIJKL\n"},
                                                       {"kelo_custom_serial", "CUSTOM\n"}};
    // The two sources treat a short buffer differently. PAIRSN in 5 bytes becomes PAIR and a zero,
    // while the kernel's serial gives a zeroed buffer and code 0x0D00, still with return value 0,
    // so the return value alone does not show the failure. The fallback goes by key: a configured
    // ha_sn does not stop the custom serial from coming from the kernel.
    const Case cases[] = {
        {"pair serial", "ha_sn=PAIRSN\nha_sn_custom=PAIRCS\n", kernel, "serial:0:10",
         "serial 0 code=0x0000 buffer=PAIRSN\\0...", false},
        {"pair custom serial", "ha_sn=PAIRSN\nha_sn_custom=PAIRCS\n", kernel, "serial:1:10",
         "serial 0 code=0x0000 buffer=PAIRCS\\0...", false},
        {"any other kind is the custom serial", "ha_sn=PAIRSN\nha_sn_custom=PAIRCS\n", kernel,
         "serial:7:10", "serial 0 code=0x0000 buffer=PAIRCS\\0...", false},
        {"configured serial cut to the buffer", "ha_sn=PAIRSN\n", kernel, "serial:0:5",
         "serial 0 code=0x0000 buffer=PAIR\\0", false},
        {"kernel serial", "", kernel, "serial:0:13", "serial 0 code=0x0000 buffer=ABCDEFGHIJKL\\0",
         true},
        {"kernel custom serial", "ha_sn=PAIRSN\n", kernel, "serial:1:8",
         "serial 0 code=0x0000 buffer=CUSTOM\\0.", true},
        // Never a cut serial from the kernel: an empty one.
        {"kernel serial that does not fit", "", kernel, "serial:0:12",
         "serial 0 code=0x0D00 buffer=\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0", true},
        {"kernel serial of more than 35 characters",
         "",
         {{"kelo_serial", std::string(40, 's')}},
         "serial:0:40",
         "serial 0 code=0x0000 buffer=" + std::string(35, 's') + "\\0....",
         true},
        {"only one line break goes",
         "",
         {{"kelo_serial", "AB\n\n"}},
         "serial:0:6",
         "serial 0 code=0x0000 buffer=AB\\n\\0..",
         true},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Node(c.conf);
        layout.kernel = c.kernel;
        Appliance appliance(layout);
        RunResult r = Probe(appliance, {c.step});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.name;
        // Compared in both directions: the message must also be absent when the configuration
        // answered.
        EXPECT_EQ(HasLog(r, LOG_ERR, "ERROR", "ha_get_serial_number.cpp", kFromConf), c.fellBack)
            << c.name;
    }
}

TEST(HAGetSerialNumber, FailsWithoutASourceOrABuffer) {
    // A failed call returns -1, leaves the code at 0 and does not touch the buffer, hence the
    // dots.
    const Case cases[] = {
        {"no kernel serial",
         "",
         {},
         "serial:0:16",
         "serial -1 code=0x0000 buffer=................",
         true},
        {"missing buffer",
         "ha_sn=PAIRSN\n",
         {},
         "serial:0:null",
         "serial -1 code=0x0000 buffer=........",
         false},
        {"empty buffer",
         "ha_sn=PAIRSN\n",
         {},
         "serial:0:0",
         "serial -1 code=0x0000 buffer=",
         false},
        // A negative size must not reach the clearing of the buffer.
        {"negative size",
         "",
         {{"kelo_serial", "ABC\n"}},
         "serial:0:-1",
         "serial -1 code=0x0000 buffer=",
         false},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Node(c.conf);
        layout.kernel = c.kernel;
        Appliance appliance(layout);
        RunResult r = Probe(appliance, {c.step});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.name;
        // Here the flag picks the expected message: both sources came up empty, or the arguments
        // were refused. The negative size has no configured serial either, yet it must be refused
        // before any fallback.
        if (c.fellBack) {
            EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_get_serial_number.cpp",
                               "Failed to get serial number"))
                << c.name;
        } else {
            EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_get_serial_number.cpp", "Invalid argument"))
                << c.name;
        }
    }
}

TEST(HAGetSerialNumber, TheConfiguredSerialIsCached) {
    Appliance appliance(Node("ha_sn=PAIRSN\n"));
    RunResult r = Probe(appliance, {"serial:0:8"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "serial 0 code=0x0000 buffer=PAIRSN\\0.\n");
    // The lookup itself must have written this file, as the layout holds only the configuration.
    EXPECT_EQ(appliance.ReadFileOrEmpty(ha_test::kConfCache), "ha_sn=PAIRSN\n");
}

// The cache lives in "/tmp", where anyone may put a file: only root's own regular file there
// may answer, and whatever else held the name gives way to root's own cache.
TEST(HAGetSerialNumber, OnlyRootsOwnCacheFileAnswers) {
    // Any owner but root would do.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char *name;
        kelosim::FileSpec cache;
        uid_t owner;
        std::string out;
        std::string cacheAfter;
    };
    // CACHED, PAIRSN and PLANTED differ so that the printed serial names the file that answered.
    // The link belongs to root, so ownership alone would let it through; it must be turned down
    // for not being a regular file.
    const Case cases[] = {
        {"root's regular file",
         {.path = ha_test::kConfCache, .content = "ha_sn=CACHED\n"},
         0,
         "serial 0 code=0x0000 buffer=CACHED\\0.",
         "ha_sn=CACHED\n"},
        {"someone else's file",
         {.path = ha_test::kConfCache, .content = "ha_sn=PLANTED\n"},
         kNobody,
         "serial 0 code=0x0000 buffer=PAIRSN\\0.",
         "ha_sn=PAIRSN\n"},
        {"a symbolic link to root's file",
         {.path = ha_test::kConfCache, .symlinkTarget = "/tmp/planted"},
         0,
         "serial 0 code=0x0000 buffer=PAIRSN\\0.",
         "ha_sn=PAIRSN\n"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Node("ha_sn=PAIRSN\n");
        layout.files.push_back({.path = "/tmp/planted", .content = "ha_sn=PLANTED\n"});
        layout.files.push_back(c.cache);
        Appliance appliance(layout);
        const std::string cache = appliance.HostPath(ha_test::kConfCache);
        // Changes the owner of the link itself; chown would follow it to the target. Giving a file
        // to another user needs root's rights.
        ASSERT_EQ(lchown(cache.c_str(), c.owner, c.owner), 0) << c.name;
        RunResult r = Probe(appliance, {"serial:0:8"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.name;
        struct stat st {};
        // With stat a surviving link would pass as the regular file it points to.
        ASSERT_EQ(lstat(cache.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << c.name << ": root's regular file";
        EXPECT_EQ(appliance.ReadFileOrEmpty(ha_test::kConfCache), c.cacheAfter) << c.name;
        // Shows that the new cache replaced the link and was not written through it.
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/planted"), "ha_sn=PLANTED\n") << c.name;
    }
}

}  // namespace
