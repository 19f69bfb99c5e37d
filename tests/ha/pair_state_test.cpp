// Node and pair states from the node-status file, the cluster processes and the configured
// host names; the cluster processes are real processes of the appliance.
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include "ha_appliance.h"

namespace {

using ha_test::HasLog;
using ha_test::Lines;
using ha_test::Node;
using ha_test::Probe;
using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// These tests follow the cluster's state from its raw sources up to the answers built on them: the
// flags of a node's status line, the two cluster processes, the state of one node, the state of
// the pair and whether there is a passive server. Each test lays out an appliance, lets the probe
// start the processes it needs and then runs the queries in the same Probe call. That order
// matters, because the probe kills its live processes when it ends, so a later call has to start
// them again.
constexpr const char *kNoStatusFile = nullptr;

// One row of the pair table. The defaults describe two named hosts with both processes live and
// the service marked as running, so a row states only what differs. The four expected numbers have
// no default and become 0 when left out, which is itself a valid state, so a row should give all
// four. Designated initializers must follow the order of the fields here.
struct PairCase {
    // This becomes part of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char *name;
    const char *status;  // node-status file, or kNoStatusFile
    std::string host0 = "nodea";
    std::string host1 = "nodeb";
    const char *corosync = "live";  // "live", "dead" or "" (no pid file)
    const char *pacemaker = "live";
    // This decides whether the marker file exists. It is independent of the processes: the
    // NotRunning row has both live and still expects pair state 4.
    bool running = true;
    // node 3, node 4, pair, passive server
    int node3, node4, pair, passive;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// PairCase. Without it a failure would show the row as raw bytes.
void PrintTo(const PairCase &c, std::ostream *os) {
    *os << c.name;
}

// Steps that start the cluster processes: "live", "dead" or "" (no pid file) for each.
std::vector<std::string> ProcessSteps(const std::string &corosync, const std::string &pacemaker) {
    std::vector<std::string> steps;
    // An empty word adds no step, so no pid file is written. "live" and "dead" both write one, but
    // a dead process has already been waited for by then. For example, "live" and "dead" give
    // "live:/var/run/corosync.pid" and "dead:/var/run/pacemaker.pid".
    if (!corosync.empty()) {
        steps.push_back(corosync + ":" + ha_test::kCorosyncPid);
    }
    if (!pacemaker.empty()) {
        steps.push_back(pacemaker + ":" + ha_test::kPacemakerPid);
    }
    return steps;
}

ApplianceSpec PairSpec(const PairCase &c) {
    // An empty host name still writes its line, such as "host1=", so the key is present with an
    // empty value.
    ApplianceSpec layout = Node("host0=" + c.host0 + "\nhost1=" + c.host1 + "\n", c.running);
    // Only the null pointer leaves the file out. An empty text would create an empty file.
    if (c.status != kNoStatusFile) {
        layout.files.push_back({.path = ha_test::kNodeStatus, .content = c.status});
    }
    return layout;
}

// The fixture has no state of its own and only ties the tests to the row type.
class PairState : public ::testing::TestWithParam<PairCase> {};

// All four queries run against the same appliance and the same processes, so each row also checks
// that the answers agree with each other. For OnlineButFailed, node 3 has ONLINE and ONFAIL and
// becomes 7, which makes the pair 3 and the passive answer -1 although node 4 is online.
TEST_P(PairState, NodesPairAndPassiveServer) {
    const PairCase &c = GetParam();
    Appliance appliance(PairSpec(c));
    std::vector<std::string> steps = ProcessSteps(c.corosync, c.pacemaker);
    // The process steps are already in the list and must stay in front, since the queries depend
    // on the pid files. The order here is also the order of the expected lines below.
    for (const char *query : {"node:3", "node:4", "pair", "passive"}) {
        steps.push_back(query);
    }
    RunResult r = Probe(appliance, steps);
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // In the table the passive answer follows the pair state: 1 for states 1 and 2, 0 for a single
    // node (5), and -1 for a failed node (3) or a stopped cluster (4). It therefore stays 1 when a
    // node is offline or the status file is missing. With the cluster stopped, nodes 3 and 4 give
    // 1 and 2 whatever the status file says.
    EXPECT_EQ(r.out,
              Lines({"node:3 " + std::to_string(c.node3), "node:4 " + std::to_string(c.node4),
                     "pair " + std::to_string(c.pair), "passive " + std::to_string(c.passive)}));
}

// Node states: 0 unknown, 1 and 2 not running (2 also: no name), 3 online, 4 online with
// another word, 5 offline with another word, 6 offline (perhaps unclean), 7 failed.
// Pair states: 1 both online, 2 other, 3 a node failed, 4 not running, 5 a single node.
INSTANTIATE_TEST_SUITE_P(
    HA, PairState,
    ::testing::Values(PairCase{.name = "BothOnline",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\n",
                               .node3 = 3,
                               .node4 = 3,
                               .pair = 1,
                               .passive = 1},
                      PairCase{.name = "SecondHostUnnamed",
                               .status = "nodea: ONLINE\n",
                               .host1 = "",
                               .node3 = 3,
                               .node4 = 2,
                               .pair = 5,
                               .passive = 0},
                      PairCase{.name = "FirstHostUnnamed",
                               .status = "nodeb: ONLINE\n",
                               .host0 = "",
                               .node3 = 2,
                               .node4 = 3,
                               .pair = 5,
                               .passive = 0},
                      PairCase{.name = "OnlineButFailed",
                               .status = "nodea: ONLINE ONFAIL\nnodeb: ONLINE\n",
                               .node3 = 7,
                               .node4 = 3,
                               .pair = 3,
                               .passive = -1},
                      PairCase{.name = "FailedBeatsSingleNode",
                               .status = "nodea: ONLINE ONFAIL\n",
                               .host1 = "",
                               .node3 = 7,
                               .node4 = 2,
                               .pair = 3,
                               .passive = -1},
                      PairCase{.name = "OfflineUnclean",
                               .status = "nodea: OFFLINE UNCLEAN\nnodeb: ONLINE\n",
                               .node3 = 6,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "OfflineStandby",
                               .status = "nodea: OFFLINE STANDBY\nnodeb: ONLINE\n",
                               .node3 = 5,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "OnlineStandby",
                               .status = "nodea: ONLINE STANDBY\nnodeb: ONLINE\n",
                               .node3 = 4,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "LastLineOfANodeCounts",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\nnodea: OFFLINE\n",
                               .node3 = 6,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "PendingOnlyIsUnknown",
                               .status = "nodea: PENDING\nnodeb: ONLINE\n",
                               .node3 = 0,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "WordsAreCaseSensitive",
                               .status = "nodea: online\nnodeb: ONLINE\n",
                               .node3 = 0,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "LineWithoutColonIsIgnored",
                               .status = "nodea ONLINE\nnodeb: ONLINE\n",
                               .node3 = 0,
                               .node4 = 3,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "NoStatusFile",
                               .status = kNoStatusFile,
                               .node3 = 0,
                               .node4 = 0,
                               .pair = 2,
                               .passive = 1},
                      PairCase{.name = "NotRunning",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\n",
                               .running = false,
                               .node3 = 1,
                               .node4 = 2,
                               .pair = 4,
                               .passive = -1},
                      PairCase{.name = "CorosyncWithoutPacemaker",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\n",
                               .pacemaker = "dead",
                               .node3 = 1,
                               .node4 = 2,
                               .pair = 4,
                               .passive = -1},
                      PairCase{.name = "PacemakerWithoutCorosyncPidFile",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\n",
                               .corosync = "",
                               .node3 = 1,
                               .node4 = 2,
                               .pair = 4,
                               .passive = -1},
                      PairCase{.name = "BothProcessesDead",
                               .status = "nodea: ONLINE\nnodeb: ONLINE\n",
                               .corosync = "dead",
                               .pacemaker = "dead",
                               .node3 = 1,
                               .node4 = 2,
                               .pair = 4,
                               .passive = -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HAClusterProcesses, OnlyAMismatchIsLogged) {
    struct Case {
        const char *name;
        const char *corosync;
        const char *pacemaker;
        int alive;
        const char *logged;  // or null
    };
    // The log line shows 1 for a live process and 0 for one that is not. A dead process and a
    // missing pid file count the same, so the table uses both forms.
    const Case cases[] = {
        {"both live", "live", "live", 1, nullptr},
        {"corosync alone", "live", "dead", 0, "ERROR. corosync:1. pcmk:0."},
        {"pacemaker alone", "", "live", 0, "ERROR. corosync:0. pcmk:1."},
        {"neither", "dead", "", 0, nullptr},
    };
    for (const auto &c : cases) {
        Appliance appliance(Node(""));
        std::vector<std::string> steps = ProcessSteps(c.corosync, c.pacemaker);
        // The query goes last, after the steps that write the pid files.
        steps.push_back("alive");
        RunResult r = Probe(appliance, steps);
        ASSERT_EQ(r.ExitCode(), 0) << c.name << r.err;
        EXPECT_EQ(r.out, "alive " + std::to_string(c.alive) + "\n") << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_cluster_processes_alive.cpp", c.logged))
                << c.name;
        } else {
            // When both processes live or neither does, the two agree and nothing may be logged.
            EXPECT_TRUE(r.Messages().empty()) << c.name;
        }
    }
}

TEST(HANodeState, LocalAndRemoteNodesFollowTheHostName) {
    ApplianceSpec layout = Node("host0=nodea\nhost1=nodeb\n");
    // The name matches host1, so node 1, the local one, is nodeb and node 2, the remote one, is
    // nodea. The status file gives the two different words, so a mix-up of local and remote would
    // show in the result.
    layout.hostname = "nodeb.cluster.example";  // compared up to its first dot
    layout.files.push_back(
        {.path = ha_test::kNodeStatus, .content = "nodea: OFFLINE\nnodeb: ONLINE STANDBY\n"});
    Appliance appliance(layout);
    // The process steps are kept apart because both Probe calls below need them. The processes of
    // the first call are gone once it ends.
    const std::vector<std::string> processes = ProcessSteps("live", "live");
    std::vector<std::string> steps = processes;
    // Nodes 0 and 5 lie outside the range 1 to 4 and give 0, unknown, while the cluster runs.
    for (const char *query : {"node:1", "node:2", "node:0", "node:5"}) {
        steps.push_back(query);
    }
    RunResult r = Probe(appliance, steps);
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"node:1 4", "node:2 6", "node:0 0", "node:5 0"}));
    // The logged number holds the flags of the node's status line: ONLINE 0x4 and STANDBY 0x10
    // make 0x14, which is state 4. OFFLINE alone is 0x8, which is state 6.
    EXPECT_TRUE(HasLog(r, LOG_INFO, "INFO", "ha_node_state.cpp", "node:1. crmst:0x14"));
    EXPECT_TRUE(HasLog(r, LOG_INFO, "INFO", "ha_node_state.cpp", "node:2. crmst:0x8"));

    // A host that is neither configured node cannot tell which one it is.
    steps = processes;
    // The host name must change before the queries. Nodes 1 and 2 then can't be resolved and give
    // 0, but node 3 names host0 directly and still finds nodea offline.
    for (const char *step : {"hostname:stranger", "node:1", "node:2", "node:3"}) {
        steps.push_back(step);
    }
    r = Probe(appliance, steps);
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, Lines({"node:1 0", "node:2 0", "node:3 6"}));
    EXPECT_TRUE(HasLog(r, LOG_INFO, "INFO", "ha_node_state.cpp", "Failed to check node 1"));
    EXPECT_TRUE(HasLog(r, LOG_INFO, "INFO", "ha_node_state.cpp", "Failed to check node 2"));
}

// With no marker and no processes the configured names play no part. Arguments 1 and 3 give 1, 0
// gives 0, and the others tried give 2. That includes 9, although an argument out of range gives 0
// while the cluster runs.
TEST(HANodeState, WithoutTheClusterOnlyTheArgumentCounts) {
    Appliance appliance(Node("host0=nodea\nhost1=nodeb\n", false));
    RunResult r = Probe(appliance, {"node:0", "node:1", "node:2", "node:3", "node:4", "node:9"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              Lines({"node:0 0", "node:1 1", "node:2 2", "node:3 1", "node:4 2", "node:9 2"}));
}

TEST(HANodeStatusFlags, WordsAnywhereAfterTheFirstColon) {
    ApplianceSpec layout = Node("");
    // The lines probe the limits of the format: words split by commas or by nothing, a node name
    // with a blank, a second colon, an empty line, a node without words and a last line without a
    // line break. No process is started, so the flags come from the file alone.
    layout.files.push_back({.path = ha_test::kNodeStatus,
                            .content = "nodea: ONLINE STANDBY PENDING\n"
                                       "nodeb:UNCLEAN,OFFLINE,ONFAIL\n"
                                       "node c: ONLINEONLINE\n"
                                       "a:b: OFFLINE\n"
                                       "\n"
                                       "listed:\n"
                                       "nodeg: ONLINE"});
    Appliance appliance(layout);
    RunResult r =
        Probe(appliance, {"flags:nodea", "flags:nodeb", "flags:node c", "flags:a", "flags:a:b",
                          "flags:listed", "flags:nodeg", "flags:nodez", "flags:NODEA"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // The flags add up by word: ONLINE 0x4, STANDBY 0x10 and PENDING 0x40 make 0x54 for nodea. A
    // repeated word sets its bit once, so "node c" has 0x4. The name ends at the first colon, so
    // "a:b: OFFLINE" counts for "a" and asking for "a:b" finds nothing. Names must match in case,
    // as NODEA shows. A listed node without words and a node not listed both give 0x0, so the
    // result alone can't tell them apart.
    EXPECT_EQ(r.out, Lines({"flags:nodea 0x54", "flags:nodeb 0x2a", "flags:node c 0x4",
                            "flags:a 0x8", "flags:a:b 0x0", "flags:listed 0x0", "flags:nodeg 0x4",
                            "flags:nodez 0x0", "flags:NODEA 0x0"}));
}

TEST(HANodeStatusFlags, AMissingFileIsLoggedAndListsNoNode) {
    Appliance appliance(Node(""));
    // The result is the same 0x0 as for a node that is not listed. Only the log line, which
    // carries the system's error text, shows that the file could not be opened.
    RunResult r = Probe(appliance, {"flags:nodea"});
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "flags:nodea 0x0\n");
    EXPECT_TRUE(HasLog(r, LOG_ERR, "ERROR", "ha_node_status_flags.cpp",
                       "Failed to open /tmp/ha/ha_node_status: No such file or "
                       "directory"));
}

}  // namespace
