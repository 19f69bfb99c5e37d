// The version hook tables and their runner: updater -k pre and -k post end to end, and the
// runner over actions of the test's choosing through the hook probe.
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater/checks/vm_cluster.h"
#include "updater/hooks/hook_table.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

constexpr char kVersion[] = "/etc.defaults/VERSION";
constexpr char kRecord[] = "/tmp/hook_probe.record";
constexpr char kBuildUnread[] = "Failed to get buildnum from /etc.defaults/VERSION";

// The runner's messages at error level, without their "hook_runner.cpp:<line> " prefix, that
// contain one of the texts (all of them when texts is empty).
std::vector<std::string> RunnerMessages(const RunResult &r,
                                        const std::vector<std::string> &texts = {}) {
    static const std::regex prefix(R"(hook_runner\.cpp:\d+ (.*))");
    std::vector<std::string> result;
    for (const auto &message : r.Messages(LOG_ERR)) {
        std::smatch match;
        if (!std::regex_match(message, match, prefix)) {
            continue;
        }
        bool wanted = texts.empty();
        for (const auto &text : texts) {
            wanted |= message.find(text) != std::string::npos;
        }
        if (wanted) {
            result.push_back(match[1]);
        }
    }
    return result;
}

// The installed system at build (its VERSION file missing when build is null, without the
// key when it is empty).
ApplianceSpec InstalledAt(const char *build) {
    ApplianceSpec layout = updater_test::UpdateAppliance();
    if (build == nullptr) {
        std::erase_if(layout.files,
                      [](const kelosim::FileSpec &file) { return file.path == kVersion; });
    } else if (*build == '\0') {
        updater_test::FindFile(layout.files, kVersion)->content = "majorversion=\"6\"\n";
    } else {
        updater_test::SetHardware(layout, "", build);
    }
    return layout;
}

TEST(HooksTables, HoldTheirEntriesInRunOrderEndedByAnEmptyEntry) {
    struct Row {
        std::uint32_t build;
        HookAction action;
        int type;
    };
    const Row pre[] = {
        {0, PreHookVMClusterPrepare, HOOK_TYPE_HARD},
        {0, PreHookHAUpgradeHandler, HOOK_TYPE_HARD},
        {0, PreHookHAPatchCheckHandler, HOOK_TYPE_HARD},
        {0, PreHookHARemoteDiskInfo, HOOK_TYPE_HARD},
        {23722, UpdateKeloPKIVaultKey, HOOK_TYPE_SOFT},
        {25000, PreHookKPTISync, HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    const Row post[] = {
        {0, PostHookVMClusterRollback, HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    auto expectTable = [](const char *name, const HookEntry *table, const auto &rows) {
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            EXPECT_EQ(table[i].build, rows[i].build) << name << " entry " << i;
            EXPECT_EQ(table[i].action, rows[i].action) << name << " entry " << i;
            EXPECT_EQ(table[i].type, rows[i].type) << name << " entry " << i;
        }
    };
    expectTable("pre", PreHookTable, pre);
    expectTable("post", PostHookTable, post);
}

// Of the built-in actions, only the entries tied to a build announce themselves, so the
// selection shows in their lines.
TEST(HooksEndToEnd, TheInstalledBuildSelectsTheEntriesThatRun) {
    struct Case {
        const char *name;
        const char *build;  // "buildnumber" of the installed VERSION; null: no VERSION file
        const char *mode;
        std::vector<std::string> lines;  // the build reading and selection lines, in order
    };
    const std::string vault = "execute hook action for version: 23722";
    const std::string kpti = "execute hook action for version: 25000";
    const Case cases[] = {
        {"build 0 runs every entry", "0", "pre", {vault, kpti}},
        {"build 23722 still takes the vault re-key", "23722", "pre", {vault, kpti}},
        {"build 23723 takes only the KPTI sync", "23723", "pre", {kpti}},
        {"build 25000 still takes the KPTI sync", "25000", "pre", {kpti}},
        {"build 25001 takes neither", "25001", "pre", {}},
        {"a build past 32 bits is newer than every entry", "4294967296", "pre", {}},
        {"a non-numeric build counts as 0", "abc", "pre", {vault, kpti}},
        {"no VERSION file: every entry after the failure",
         nullptr,
         "pre",
         {kBuildUnread, vault, kpti}},
        {"no build number in VERSION", "", "pre", {kBuildUnread, vault, kpti}},
        {"a build number too long for its buffer",
         "1234567890123456",
         "pre",
         {kBuildUnread, vault, kpti}},
        {"post-hooks without a VERSION file", nullptr, "post", {kBuildUnread}},
        {"post-hooks at a new build", "42218", "post", {}},
    };
    for (const auto &c : cases) {
        Appliance appliance(InstalledAt(c.build));
        RunResult r = updater_test::RunUpdater(appliance, {"-k", c.mode});
        EXPECT_EQ(r.ExitCode(), 0) << c.name << "\n" << r.err;
        EXPECT_EQ(RunnerMessages(r, {"buildnum", "execute hook action"}), c.lines) << c.name;
    }
}

RunResult RunHookProbe(Appliance &appliance, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {HOOK_PROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv);
}

// What every action of the probe leaves when it ran alone, on "/dev/null" streams, and ended
// without the runner's exit handlers: one "ran" line each.
std::string Ran(const std::vector<int> &actions) {
    std::string record;
    for (int action : actions) {
        record += "ran " + std::to_string(action) + "\n";
    }
    return record;
}

TEST(HooksRunner, ActionsRunOneByOneAndOnlyAFailingHardPreHookStopsTheRun) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // of the probe: the mode and the table
        int result;                     // of the runner; the exit status is its low byte
        std::vector<int> ran;
        std::vector<std::string> messages;  // every message of the runner, in order
    };
    const Case cases[] = {
        {"every action succeeds",
         {"pre", "0:hard:0", "23000:soft:0", "30000:hard:0", "0:soft:0"},
         0,
         {0, 1, 2, 3},
         {"execute hook action for version: 23000", "execute hook action for version: 30000"}},
        {"a hard failure stops the run with its code",
         {"pre", "0:hard:0", "0:hard:56", "30000:hard:0"},
         56,
         {0, 1},
         {"failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=56"}},
        {"a soft failure is only logged",
         {"pre", "23722:soft:1", "25000:hard:0", "0:hard:0"},
         0,
         {0, 1, 2},
         {"execute hook action for version: 23722", "failed to execute action: 23722",
          "execute hook action for version: 25000"}},
        {"a hard failure after a soft one",
         {"pre", "0:soft:3", "25000:hard:9", "0:hard:0"},
         9,
         {0, 1},
         {"failed to execute action: 0", "execute hook action for version: 25000",
          "failed to execute action: 25000",
          "upgrade flow is interruptted by hard type pre-hook, err=9"}},
        {"an action's -1 arrives as its exit byte",
         {"pre", "0:hard:-1", "0:hard:0"},
         255,
         {0},
         {"failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=255"}},
        {"an action killed by a signal has failed",
         {"pre", "0:hard:kill", "0:hard:0"},
         -1,
         {0},
         {"hook action ended by signal 9", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
        {"waits interrupted by signals go on waiting",
         {"-i", "pre", "0:hard:0", "0:soft:4", "30000:hard:0"},
         0,
         {0, 1, 2},
         {"failed to execute action: 0", "execute hook action for version: 30000"}},
        {"entries for older builds are passed over",
         {"pre", "10000:hard:7", "0:hard:0"},
         0,
         {1},
         {}},
        {"post failures are logged with their build and the run goes on",
         {"post", "0:hard:5", "30000:soft:kill", "10000:hard:7", "0:soft:0"},
         0,
         {0, 1, 3},
         {"failed to execute action: 0", "post-hook of version 0 failed, err=5",
          "execute hook action for version: 30000", "hook action ended by signal 9",
          "failed to execute action: 30000", "post-hook of version 30000 failed, err=-1"}},
    };
    for (const auto &c : cases) {
        // Newer than 10000, older than the other builds of the tables.
        Appliance appliance(InstalledAt("20000"));
        RunResult r = RunHookProbe(appliance, c.args);
        EXPECT_EQ(r.out, "result=" + std::to_string(c.result) + "\n") << c.name << "\n" << r.err;
        EXPECT_EQ(r.ExitCode(), c.result & 0xff) << c.name;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kRecord), Ran(c.ran)) << c.name;
        EXPECT_EQ(RunnerMessages(r), c.messages) << c.name;
    }
}

}  // namespace
