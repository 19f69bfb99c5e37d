// The cluster configuration and its run-time cache in "/tmp", shared with every other user of
// the library.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "ha_appliance.h"

namespace {

using ha_test::HasLog;
using ha_test::kConfCache;
using ha_test::Lines;
using ha_test::Node;
using ha_test::Probe;
using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// These tests run HAConfGet through the probe in a simulated appliance and judge it by the printed
// result and text, the library's log lines and the cache file left in "/tmp". Most start from this
// text as the persistent configuration and with no cache, so a cache found afterwards came from
// the probe or from the test itself. The steps of one Probe call run in order in one process,
// while files stay in the appliance from one call to the next.
constexpr char kConfText[] =
    "host0=nodea\n"
    "host1=\"nodeb\"\n"
    "ip0=10.0.0.1\n"
    "ip1=10.0.0.2\n"
    "model0=M-A\n"
    "model1=M-B\n"
    "sn0=SN-A\n"
    "sn1=SN-B\n"
    "corosync_key=c2VjcmV0=\n"
    "ha_ip3=192.168.0.3\n"
    "mac1_11=00:11:22:33:44:55\n";

// Key 7 reads host0 and key 8 reads host1. The third step repeats the first, and the cache still
// ends with one line for each key, so a repeated read adds no duplicate. The quotes around nodeb
// are gone in the cache as well as in the output.
TEST(HAConfGet, TheFirstReadOfAKeyFillsTheCache) {
    Appliance appliance(Node(kConfText));
    RunResult r = Probe(appliance, {"conf:7:0:64", "conf:8:0:64", "conf:7:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // Quotes and blanks go as the key-value grammar says.
    EXPECT_EQ(r.out, Lines({"conf 0 text=nodea", "conf 0 text=nodeb", "conf 0 text=nodea"}));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kConfCache), "host0=nodea\nhost1=nodeb\n");
}

TEST(HAConfGet, TheCacheAnswersBeforeTheConfiguration) {
    Appliance appliance(Node(kConfText));
    // The cached value differs from the configured "nodea", so the text printed tells which source
    // answered.
    appliance.WriteFile({.path = kConfCache, .content = "host0=cached\n"});
    RunResult r = Probe(appliance, {"conf:7:0:64", "conf:9:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"conf 0 text=cached", "conf 0 text=10.0.0.1"}));
    // A key the cache lacks is read from the configuration and added.
    EXPECT_EQ(appliance.ReadFileOrEmpty(kConfCache), "host0=cached\nip0=10.0.0.1\n");
}

// Key 12 reads corosync_key. The value comes back as it stands in the configuration, with its
// trailing "=" kept although "=" also separates key and value.
TEST(HAConfGet, TheClusterKeyNeverEntersTheCache) {
    Appliance appliance(Node(kConfText));
    RunResult r = Probe(appliance, {"conf:12:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "conf 0 text=c2VjcmV0=\n");
    EXPECT_FALSE(appliance.Exists(kConfCache));

    // Nor is it taken from there.
    appliance.WriteFile({.path = kConfCache, .content = "corosync_key=stale\n"});
    // The cache now holds a different value for the same key. The configured text must come back
    // and the planted line must stay as it was, neither used nor replaced.
    r = Probe(appliance, {"conf:12:0:64"});
    EXPECT_EQ(r.out, "conf 0 text=c2VjcmV0=\n");
    EXPECT_EQ(appliance.ReadFileOrEmpty(kConfCache), "corosync_key=stale\n");
}

TEST(HAConfGet, KeyNumbersIndexesAndBuffers) {
    struct Case {
        const char *step;
        const char *out;
        const char *logged;  // an error line of the library, or null
    };
    // Keys 31 and 40 build the name from the index: 31 with index 3 reads ha_ip3, 40 with index 11
    // reads mac1_11. The size counts the terminator, so size 4 leaves "nod" and size 1 leaves an
    // empty text, both with result 0. For "null" the probe passes a null buffer with a positive
    // size, so the pointer alone causes the refusal.
    const Case cases[] = {
        {"conf:31:3:64", "conf 0 text=192.168.0.3", nullptr},
        {"conf:40:11:64", "conf 0 text=00:11:22:33:44:55", nullptr},
        {"conf:31:12:64", "conf -1 text=", "Failed to get the key of conf type 31, idx 12"},
        {"conf:31:-1:64", "conf -1 text=", "Failed to get the key of conf type 31, idx -1"},
        {"conf:49:0:64", "conf -1 text=", "Failed to map conf type 49 to real conf type"},
        {"conf:-1:0:64", "conf -1 text=", "Failed to map conf type -1 to real conf type"},
        // The index of a whole key name is not looked at.
        {"conf:9:99:64", "conf 0 text=10.0.0.1", nullptr},
        {"conf:7:0:4", "conf 0 text=nod", nullptr},
        {"conf:7:0:1", "conf 0 text=", nullptr},
        {"conf:7:0:0", "conf -1 text=", "Invalid argument"},
        {"conf:7:0:null", "conf -1 text=", "Invalid argument"},
        {"conf:13:0:64", "conf -1 text=", nullptr},  // not configured
    };
    for (const auto &c : cases) {
        // A fresh appliance for each case keeps a value cached by one case from answering the
        // next.
        Appliance appliance(Node(kConfText));
        RunResult r = Probe(appliance, {c.step});
        // The exit code speaks for the probe only. A query that fails prints -1 and the probe
        // still ends with 0.
        ASSERT_EQ(r.ExitCode(), 0) << c.step << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.step;
        if (c.logged != nullptr) {
            EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_conf_get.cpp", c.logged)) << c.step;
        } else {
            EXPECT_TRUE(r.Messages().empty()) << c.step;
        }
    }
}

TEST(HAConfGet, NothingToReadLeavesNoCache) {
    ApplianceSpec layout = Node("");
    // Node("") would still create an empty configuration file, so the list is cleared to have
    // none.
    layout.files.clear();  // no configuration at all
    Appliance appliance(layout);
    RunResult r = Probe(appliance, {"conf:7:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "conf -1 text=\n");
    EXPECT_FALSE(appliance.Exists(kConfCache));
}

TEST(HAConfGet, AnUnwritableCacheStillGivesTheValue) {
    Appliance appliance(Node(kConfText));
    // The mount has to come before the query, since steps run in order. The value is still
    // returned with result 0, and only the log tells that it was not stored.
    RunResult r = Probe(appliance, {"rotmp", "conf:7:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "conf 0 text=nodea\n");
    EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_conf_get.cpp", "Failed to set key"));
}

TEST(HAConfGet, AliasesNameThisNodeOrItsPartner) {
    ApplianceSpec layout = Node(kConfText);
    // This name equals host1, so keys 41, 43, 45 and 47 take index 1 and keys 42, 44, 46 and 48
    // take index 0. With "nodea" each pair would swap.
    layout.hostname = "nodeb";
    Appliance appliance(layout);
    RunResult r =
        Probe(appliance, {"conf:41:0:64", "conf:42:0:64", "conf:43:0:64", "conf:44:0:64",
                          "conf:45:0:64", "conf:46:0:64", "conf:47:0:64", "conf:48:0:64"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"conf 0 text=nodeb", "conf 0 text=nodea", "conf 0 text=10.0.0.2",
                            "conf 0 text=10.0.0.1", "conf 0 text=M-B", "conf 0 text=M-A",
                            "conf 0 text=SN-B", "conf 0 text=SN-A"}));

    // The new name matches neither host0 nor host1, so there is no index to choose and the query
    // fails.
    r = Probe(appliance, {"hostname:stranger", "conf:41:0:64"});
    EXPECT_EQ(r.out, "conf -1 text=\n");
    EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_conf_get.cpp",
                       "Failed to map conf type 41 to real conf type"));
}

}  // namespace
