// The post-update actions end to end: the real binary runs an update in a simulated
// appliance, which dumps the PostgreSQL databases of an old build (a real server on the
// volume) or, when the update fails on build 7135, clears the upgrade reason of the package
// services.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;
using updater_test::kUpdaterInRelease;

constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/keloupdate.log";
constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr char kServiceScripts[] = "/usr/kelo/etc.defaults/rc.sysv/";
constexpr char kDatabaseLink[] = "/var/services/pgsql";
constexpr char kDatabaseDir[] = "/volume1/@database/pgsql";

std::string WithInstalledBuild(const std::string &build) {
    return std::regex_replace(updater_test::kInstalledVersion, std::regex("25556"), build);
}

// An installed system of the build with a release that skips the boot media, so the run goes
// straight to staging and the post-actions. A network install: builds of 7320 and lower may
// only be upgraded that way.
ApplianceSpec InstalledBuild(const std::string &build) {
    ApplianceSpec layout = updater_test::UpdateAppliance();
    layout.initrd = false;
    for (auto &file : layout.files) {
        if (file.path == "/etc.defaults/VERSION") {
            file.content = WithInstalledBuild(build);
        }
    }
    layout.volumes[0].files.push_back({.path = "upd@te/noflashupdate", .content = ""});
    return layout;
}

RunResult RunUpdate(Appliance &appliance) {
    return appliance.Run({kUpdaterInRelease});
}

// The error-level messages of the post-actions in order, without their "<source>.cpp:N "
// prefix, the core library's error state shown as "[state]".
std::vector<std::string> PostActionMessages(const RunResult &r) {
    static const std::regex prefixed(R"((?:dump_databases|reset_service_reason)\.cpp:\d+ (.*))");
    static const std::regex state(R"(\[0x[0-9A-F]{4} [^ :\]]*:-?\d+\])");
    std::vector<std::string> messages;
    for (const auto &message : r.Messages(LOG_ERR)) {
        std::smatch m;
        if (std::regex_match(message, m, prefixed)) {
            messages.push_back(std::regex_replace(m[1].str(), state, "[state]"));
        }
    }
    return messages;
}

void ExpectSucceeded(const RunResult &r, const Appliance &appliance) {
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(appliance.ReadFileOrEmpty(kProgress).substr(0, 4), "R:0:");
    EXPECT_TRUE(std::regex_search(appliance.ReadFileOrEmpty(kUpdateLog),
                                  std::regex(updater_test::LogLinePattern(kCongratulations))));
    EXPECT_TRUE(r.Logged(kCongratulations));
}

// ---- The PostgreSQL dump -------------------------------------------------------------------

// The newest PostgreSQL server programs of the machine ("/usr/lib/postgresql/15/bin").
std::string PostgresBinDir() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        int version = atoi(entry.path().filename().c_str());
        if (version > bestVersion && std::filesystem::exists(bin + "/pg_ctl")) {
            best = bin;
            bestVersion = version;
        }
    }
    return best;
}

// The words BIN (the server programs) and DATA (the database directory) of a shell text
// filled in.
std::string Filled(std::string text, const std::string &bin) {
    text = std::regex_replace(text, std::regex("BIN"), bin);
    return std::regex_replace(text, std::regex("DATA"), kDatabaseDir);
}

// The appliance's database service script as the dump relies on it: "start" and "stop" run
// the server of the database directory as its owner, on the local socket only.
std::string ServiceScript(const std::string &bin) {
    return Filled(R"(#!/bin/sh
AS_POSTGRES="setpriv --reuid=postgres --regid=postgres --init-groups --"
case "$1" in
start)
    mkdir -p /run/postgresql && chown postgres:postgres /run/postgresql || exit 1
    exec $AS_POSTGRES BIN/pg_ctl -D DATA -w -l /run/postgresql/server.log \
        -o "-c listen_addresses= -k /run/postgresql" start ;;
stop)
    exec $AS_POSTGRES BIN/pg_ctl -D DATA -w -m fast stop ;;
esac
exit 1
)",
                  bin);
}

// An old build with a real database on the volume holding one known row: the dump must carry
// the table and the row into "pgsql-32bit.sql", next to the data.
TEST(PostActions, AnUpdateFromAnOldBuildDumpsTheDatabasesOfARealServer) {
    const std::string bin = PostgresBinDir();
    ASSERT_FALSE(bin.empty()) << "no PostgreSQL server on this machine: run scripts/setup";
    ApplianceSpec layout = InstalledBuild("5873");
    layout.volumes[0].sizeMiB = 160;  // the database with its write-ahead log and the staging
    layout.files.push_back({.path = kDatabaseLink, .symlinkTarget = kDatabaseDir});
    layout.files.push_back({.path = std::string(kServiceScripts) + "pgsql.sh",
                            .content = ServiceScript(bin),
                            .mode = 0755});
    // A file of root's that a link in the database user's directory points at.
    layout.files.push_back({.path = "/etc/kelo-victim", .content = "root's own\n"});
    Appliance appliance(layout);

    // A database as its owner made it, with a table holding one known row; then a link in
    // the database directory to a file of root's, where the dump will be written.
    const std::string setup = Filled(R"SH(set -e
mkdir -p DATA && chown postgres:postgres DATA && chmod 700 DATA
setpriv --reuid=postgres --regid=postgres --init-groups -- \
    BIN/initdb -D DATA -U postgres --auth-local=trust --wal-segsize=1 >/dev/null
/usr/kelo/etc.defaults/rc.sysv/pgsql.sh start
BIN/psql -h /run/postgresql -U postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE TABLE kelo_dump_check (name text)" \
    -c "INSERT INTO kelo_dump_check VALUES ('row-of-the-installed-system')"
/usr/kelo/etc.defaults/rc.sysv/pgsql.sh stop
ln -s /etc/kelo-victim DATA/pgsql-32bit.sql
)SH",
                                     bin);
    RunResult prepared = appliance.Run({"/bin/sh", "-c", setup});
    ASSERT_EQ(prepared.ExitCode(), 0) << prepared.out << prepared.err;

    RunResult r = RunUpdate(appliance);
    ExpectSucceeded(r, appliance);
    EXPECT_EQ(PostActionMessages(r), std::vector<std::string>{}) << r.err;
    const std::string dump = std::string(kDatabaseDir) + "/pgsql-32bit.sql";
    struct stat st {};
    ASSERT_EQ(lstat(appliance.HostPath(dump).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the planted link was written through";
    const std::string text = appliance.ReadFileOrEmpty(dump);
    EXPECT_NE(text.find("CREATE TABLE public.kelo_dump_check"), std::string::npos) << text;
    EXPECT_NE(text.find("row-of-the-installed-system"), std::string::npos) << text;
    EXPECT_EQ(appliance.ReadFileOrEmpty("/etc/kelo-victim"), "root's own\n");
    EXPECT_TRUE(appliance.Exists(std::string(kDatabaseDir) + "/pg_upgrade_dump.log"));
    // Stopped by the script: a server ended with the appliance would leave its pid file.
    EXPECT_FALSE(appliance.Exists(std::string(kDatabaseDir) + "/postmaster.pid"));
    EXPECT_FALSE(appliance.Exists(kDumpScript));
}

// The dump's script with service scripts that only record how they were called; without a
// server the dump itself fails. Whatever happens to the dump, the update ends as it would
// without it.
TEST(PostActions, TheDumpRunsOnOldBuildsOnlyAndNeverChangesTheOutcome) {
    // Appends its own name, its word and what the dump script is to "/tmp/pgsql.calls".
    const std::string recorder =
        "#!/bin/sh\nprintf '%s %s %s\\n' \"${0##*/}\" \"$1\" "
        "\"$(stat -c '%F %a %U' /tmp/.@DDPGDUMP.sh)\" >> /tmp/pgsql.calls\n";
    // A dump script left by an earlier run: it must never run.
    const std::string stale = "#!/bin/sh\necho stale > /tmp/stale.ran\n";
    // The script is root's own regular file, for root only.
    const std::string plainCalls =
        "pgsql.sh start regular file 700 root\npgsql.sh stop regular file 700 root\n";
    struct Case {
        const char *name;
        std::string build;
        std::vector<std::string> serviceScripts = {"pgsql.sh"};  // recording stand-ins
        bool staleScript = false;
        bool plantedLink = false;  // the script's name is a link to a file of root's
        bool databaseLink = true;  // "/var/services/pgsql" leads to a directory
        std::string calls;         // of the service scripts
        bool dumpFails = true;
    };
    const Case cases[] = {
        {.name = "build 5873 without a service script", .build = "5873", .serviceScripts = {}},
        {.name = "build 5873 without a database directory", .build = "5873", .databaseLink = false},
        {.name = "build 5873 with the plain service script", .build = "5873", .calls = plainCalls},
        {.name = "build 5873 prefers the numbered service script over a stale script",
         .build = "5873",
         .serviceScripts = {"pgsql.sh", "S20pgsql.sh"},
         .staleScript = true,
         .calls = "S20pgsql.sh start regular file 700 root\n"
                  "S20pgsql.sh stop regular file 700 root\n"},
        {.name = "build 5873 with a link planted at the script's name",
         .build = "5873",
         .plantedLink = true,
         .calls = plainCalls},
        {.name = "build 5874 removes a stale script",
         .build = "5874",
         .staleScript = true,
         .dumpFails = false},
        {.name = "build 5874 with a link planted at the script's name",
         .build = "5874",
         .plantedLink = true,
         .dumpFails = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = InstalledBuild(c.build);
        for (const auto &name : c.serviceScripts) {
            layout.files.push_back(
                {.path = kServiceScripts + name, .content = recorder, .mode = 0755});
        }
        layout.files.push_back({.path = "/etc/kelo-victim", .content = "root's own\n"});
        if (c.staleScript) {
            layout.files.push_back({.path = kDumpScript, .content = stale, .mode = 0755});
        }
        if (c.plantedLink) {
            layout.files.push_back({.path = kDumpScript, .symlinkTarget = "/etc/kelo-victim"});
        }
        if (c.databaseLink) {
            layout.files.push_back({.path = kDatabaseLink, .symlinkTarget = kDatabaseDir});
            layout.volumes[0].files.push_back({.path = "@database/pgsql", .directory = true});
        }
        Appliance appliance(layout);
        RunResult r = RunUpdate(appliance);
        ExpectSucceeded(r, appliance);
        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/pgsql.calls"), c.calls);
        const std::vector<std::string> failed = {"failed to dump database[state]",
                                                 "Failed to dump pgsql database."};
        EXPECT_EQ(PostActionMessages(r), c.dumpFails ? failed : std::vector<std::string>{});
        EXPECT_FALSE(appliance.Exists(kDumpScript));
        EXPECT_FALSE(appliance.Exists("/tmp/stale.ran"));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/etc/kelo-victim"), "root's own\n");
    }
}

// ---- The service reason reset --------------------------------------------------------------

struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

const std::string kBaseDir = "/usr/kelo/etc/keloservice.d/";
const std::string kRuntimeDir = "/run/keloservice/service/";

std::string BaseConfig(const std::string &isPackage) {
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})" +
           (isPackage.empty() ? "" : R"(, "is_package": ")" + isPackage + "\"") + "}";
}

// The strings of "custom" in a run-time file, or "<none>" when the file has no such member.
std::string Custom(const std::string &file) {
    Json root(json_tokener_parse(file.c_str()));
    json_object *custom = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "custom", &custom)) {
        return "<none>";
    }
    std::string words;
    for (std::size_t i = 0; i < json_object_array_length(custom); ++i) {
        words += std::string(words.empty() ? "" : " ") +
                 json_object_get_string(json_object_array_get_idx(custom, i));
    }
    return words;
}

TEST(PostActions, AFailedUpdateOnBuild7135ClearsTheUpgradeReasonOfPackages) {
    struct Service {
        std::string name;
        std::string isPackage;  // "" leaves the member out
        std::string custom;     // the run-time file's "custom" as JSON
        std::string after;      // its strings after the reset on build 7135; "" untouched
    };
    const std::vector<Service> services = {
        {"pkg-mixed", "yes", R"(["first", "ovx-upgrade", "last"])", "first last"},
        {"pkg-only", "yes", R"(["ovx-upgrade"])", "<none>"},
        {"pkg-other", "yes", R"(["first", "ovx-upgraded"])", ""},
        {"system-service", "", R"(["ovx-upgrade", "first"])", ""},
        {"not-quite-package", "Yes", R"(["ovx-upgrade"])", ""},
    };
    struct Case {
        const char *name;
        std::string build;
        bool resets;
        std::string logged;
    };
    const Case cases[] = {
        {"build 7135", "7135", true, "Start reset reason for v.7135 "},
        {"build 7136", "7136", false, "No need to reset reason for v.7136 "},
        {"build 71350", "71350", false, "No need to reset reason for v.71350 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = InstalledBuild(c.build);
        for (const auto &s : services) {
            layout.files.push_back(
                {.path = kBaseDir + s.name + ".cfg", .content = BaseConfig(s.isPackage)});
            layout.files.push_back({.path = kRuntimeDir + s.name + ".cfg",
                                    .content = R"({"custom": )" + s.custom + "}"});
        }
        Appliance appliance(layout);
        // Started by a bare name for a volume without a release: the run fails at once.
        RunResult r = appliance.Run({kUpdaterInRelease, "-v", "/volume9"}, {.argv0 = "updater"});
        EXPECT_NE(r.ExitCode(), 0);
        EXPECT_TRUE(r.Logged("Failed to accomplish the update!")) << r.err;
        // Nothing failed on the way: the one line says which way the reset went.
        EXPECT_EQ(PostActionMessages(r), std::vector<std::string>{c.logged});
        for (const auto &s : services) {
            const std::string file = appliance.ReadFileOrEmpty(kRuntimeDir + s.name + ".cfg");
            if (c.resets && !s.after.empty()) {
                EXPECT_EQ(Custom(file), s.after) << s.name;
            } else {
                EXPECT_EQ(file, R"({"custom": )" + s.custom + "}") << s.name;
            }
        }
        EXPECT_FALSE(appliance.Exists(kDumpScript));
    }
}

}  // namespace
