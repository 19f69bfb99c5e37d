// The local host name: the cluster software's override files first, else the system's name
// under the shared host lock.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <string>

#include "ha_appliance.h"

namespace {

using ha_test::HasLog;
using ha_test::Node;
using ha_test::Probe;
using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// These tests check the name HALocalHostName finds, its result and the error state it leaves. The
// first override file is consulted before the second, and the system's name, cut at its first dot,
// is used when they give none. The probe clears the error state before each query, so the printed
// code belongs to that query alone.
constexpr char kOverride[] = "/tmp/.ha.hostname.original";
constexpr char kKeptOverride[] = "/var/lib/ha/ha.hostname.original";
// A null pointer means that the file is not created, while "" creates an empty file.
constexpr const char *kAbsent = nullptr;

TEST(HALocalHostName, OverrideFilesAndTheSystemName) {
    struct Case {
        const char *name;
        const char *override;
        const char *kept;
        const char *hostname;
        std::string out;
    };
    // The table keeps only a pointer to this text, so it must be declared first and outlive the
    // cases. Of its 100 characters 63 come back, and the cut is not logged.
    const std::string longLine(100, 'h');
    const Case cases[] = {
        // The line break read with the line stays part of the name.
        {"override", "orig-a\nsecond\n", "kept\n", "sys", "host 1 code=0x0000 text=orig-a\\n"},
        {"kept override", kAbsent, "kept\n", "sys", "host 1 code=0x0000 text=kept\\n"},
        {"override without line break", "orig-a", kAbsent, "sys", "host 1 code=0x0000 text=orig-a"},
        {"long override line", longLine.c_str(), kAbsent, "sys",
         "host 1 code=0x0000 text=" + longLine.substr(0, 63)},
        // An empty first line sends the query to the system, not to the second file.
        {"empty override", "\nlater\n", "kept\n", "kelo.example.com",
         "host 1 code=0x0000 text=kelo"},
        {"empty file", "", kAbsent, "plain", "host 1 code=0x0000 text=plain"},
        {"no override", kAbsent, kAbsent, "a.b.c", "host 1 code=0x0000 text=a"},
    };
    for (const auto &c : cases) {
        ApplianceSpec layout = Node("");
        layout.hostname = c.hostname;
        // This compares pointers, not text, so the "empty file" case with "" does create the file.
        if (c.override != kAbsent) {
            layout.files.push_back({.path = kOverride, .content = c.override});
        }
        if (c.kept != kAbsent) {
            layout.files.push_back({.path = kKeptOverride, .content = c.kept});
        }
        Appliance appliance(layout);
        RunResult r = Probe(appliance, {"host"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.name;
        EXPECT_TRUE(r.Messages().empty()) << c.name;
    }
}

TEST(HALocalHostName, NoUsableSystemNameIsLoggedWithTheErrorState) {
    struct Case {
        const char *name;
        std::string hostname;
        const char *out;
        const char *logged;
    };
    // A name that starts with a dot has nothing before it, which gives result 0 and no error code.
    // A name of 64 characters gives -1 with code 0x8100. Node creates no override file, so both
    // queries reach the system's name.
    const Case cases[] = {
        {"name that is all domain", ".example.com",
         "host 0 code=0x0000 text=", "Failed to get hostname.[0x0000 :0]"},
        {"name too long for the buffer", std::string(64, 'n'),
         "host -1 code=0x8100 text=", "Failed to get hostname.[0x8100 ha_local_host_name:"},
    };
    for (const auto &c : cases) {
        Appliance appliance(Node(""));
        RunResult r = Probe(appliance, {"hostname:" + c.hostname, "host"});
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.name;
        // The last argument asks for a prefix match, because the logged error state goes on after
        // the expected text.
        EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_local_host_name.cpp", c.logged, true))
            << c.name;
    }
}

TEST(HALocalHostName, AHeldHostLockEndsTheWaitAfterFiveSeconds) {
    Appliance appliance(Node(""));
    auto start = std::chrono::steady_clock::now();
    // The holder keeps the host lock while it runs the probe, so the query can't get it.
    RunResult r = appliance.Run(
        {SIMHOLD_BIN, "flock", "/run/kelosdk/lock/lock_host", "--", HA_PROBE_BIN, "host"});
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "host -1 code=0x0400 text=\n");
    EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_local_host_name.cpp",
                       "Failed to get hostname.[0x0400 ha_local_host_name:", true));
    // Only a lower bound is checked, as the measured time also includes starting the programs.
    EXPECT_GE(waited, std::chrono::seconds(5));
}

TEST(HALocalHostName, AMissingBufferIsRefused) {
    Appliance appliance(Node(""));
    // The probe passes a null pointer and prints its own zeroed buffer, hence the empty text. The
    // refusal is logged but leaves the error state at 0x0000.
    RunResult r = Probe(appliance, {"host:null"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "host -1 code=0x0000 text=\n");
    EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_local_host_name.cpp", "Bad parameter."));
}

}  // namespace
