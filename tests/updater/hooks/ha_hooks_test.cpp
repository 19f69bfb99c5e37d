// The pre-hooks of a high-availability pair, in simulated appliances laid out as the active node:
// the pair's tools are small scripts that answer what each test lays under "/tmp/standin" and
// record their calls, rsync is the real one against a real daemon on the appliance's loopback
// playing the partner, and the handler script the hooks edit is a sample that runs.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "update_fixture.h"
#include "updater_appliance.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::FileSpec;
using kelosim::RunOptions;
using kelosim::RunResult;

constexpr char kCalls[] = "/tmp/ha.calls";
constexpr char kHandler[] = "/tmp/ha/handle_ais.sh";
constexpr char kHandlerLog[] = "/tmp/ha/handler.log";
constexpr char kPartnerCopy[] = "/tmp/partner/tmp/ha/handle_ais.sh";
constexpr char kSystemKeloha[] = "/usr/kelo/keloha/sbin/keloha";
constexpr char kPackageKeloha[] = "/var/packages/DualNode/target/sbin/keloha";
constexpr char kSystemPassword[] = "/usr/kelo/keloha/etc/confsync/rsync.pw";
constexpr char kPackagePassword[] = "/var/packages/DualNode/etc/confsync/rsync.pw";
constexpr char kSecret[] = "open-sesame-4711";
constexpr char kPatchMarker[] = "# updater: patch check branch";
constexpr char kNoticeMarker[] = "# updater: upgrade notice branch";

// The pair's message handler as the high-availability software keeps it, reduced to what the
// added branches rely on: the message file as "$1", its tag in bytes 1-8, a log function, the
// partner's name and the software's prefix.
constexpr char kSampleHandler[] = R"SH(#!/bin/sh
HA_PREFIX=/usr/kelo/keloha
REMOTE_HOST=node2
keloha_log() {
	level="$1"
	shift
	printf '%s %s\n' "$level" "$*" >> /tmp/ha/handler.log
}
tag=$(dd if="$1" bs=1 count=8 2>/dev/null)
case "$tag" in
"P_CHKREQ")
	keloha_log info "old patch check"
	;;
"STRUCT  ")
	keloha_log info "struct message"
	;;
*)
	keloha_log info "unknown message $tag"
	;;
esac
)SH";

// Appends "PATH [ARG]..." to the calls file.
constexpr char kRecord[] =
    "printf '%s' \"$0\" >> /tmp/ha.calls\n"
    "for a; do printf ' [%s]' \"$a\" >> /tmp/ha.calls; done\n"
    "echo >> /tmp/ha.calls\n";

FileSpec Script(const std::string &path, const std::string &body) {
    return {.path = path, .content = std::string("#!/bin/sh\n") + kRecord + body, .mode = 0755};
}

FileSpec Answer(const std::string &name, const std::string &content) {
    return {.path = "/tmp/standin/" + name, .content = content};
}

// The high-availability tool prints the file laid for its option, byte for byte.
FileSpec Keloha(const std::string &path) {
    return Script(path, "f=\"/tmp/standin/keloha$1\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
}

// crm_node sends a message: the content of a file it is asked to send goes to
// "/tmp/standin/sent"; a KPTI request is answered with "/tmp/standin/answer" after the delay
// in "/tmp/standin/answer.delay", as the partner would. Exits with "crm_node.exit".
FileSpec CrmNode(const std::string &path) {
    return Script(path, R"SH(for a; do
	case "$a" in
	--mesg=-fIlE-:*) cat "${a#--mesg=-fIlE-:}" >> /tmp/standin/sent; echo >> /tmp/standin/sent;;
	esac
done
if [ "$3" = "--mesg" ] && [ -f /tmp/standin/answer ]; then
	pid=$(printf '%s' "$4" | cut -c9-16 | tr -d ' ')
	(
		sleep "$(cat /tmp/standin/answer.delay 2>/dev/null || echo 0)"
		cp /tmp/standin/answer "/tmp/ha/.answer.$pid"
		mv "/tmp/ha/.answer.$pid" "/tmp/ha/ha.webapi.return.$pid"
	) > /dev/null 2>&1 &
fi
exit "$(cat /tmp/standin/crm_node.exit 2>/dev/null || echo 0)"
)SH");
}

// The web API tool: the KPTI setting, or the upgrade status (noting the size file it finds).
FileSpec WebApi() {
    return Script("/usr/kelo/bin/kelowebapi", R"SH(case "$*" in
*method=get*) cat /tmp/standin/kpti.json 2>/dev/null;;
*method=status*)
	echo "size file: $(cat /tmp/server.pat.size 2>/dev/null)" >> /tmp/ha.calls
	cat /tmp/standin/status.json;;
esac
)SH");
}

// The cluster manager's status: the answer laid for its n-th call, or the last one.
FileSpec Crm() {
    return Script("/usr/bin/crm",
                  R"SH(n=$(($(cat /tmp/standin/crm.count 2>/dev/null || echo 0) + 1))
echo "$n" > /tmp/standin/crm.count
cat "/tmp/standin/crm.$n" 2>/dev/null || cat /tmp/standin/crm.last
)SH");
}

std::vector<FileSpec> PatchCheckTools() {
    return {
        Script("/usr/kelo/bin/kelogetkeyvalue", "( . \"$1\"; eval \"echo \\\"\\${$2}\\\"\" )\n"),
        Script("/usr/kelo/sbin/keloupgrade",
               "echo 'checksum mismatch'\nexit \"$(cat /tmp/standin/keloupgrade.exit 2>/dev/null "
               "|| echo 0)\"\n"),
        WebApi(),
    };
}

// The partner: an rsync daemon on the loopback whose module "keloha_root" is "/tmp/partner".
std::vector<FileSpec> Partner() {
    return {
        {.path = "/etc/rsyncd.partner.conf",
         .content = "pid file = /run/rsyncd.pid\nlog file = /tmp/rsyncd.log\nuse chroot = no\n"
                    "[keloha_root]\n\tpath = /tmp/partner\n\tread only = no\n\tuid = root\n"
                    "\tgid = root\n\tauth users = root\n"
                    "\tsecrets file = /etc/rsyncd.partner.secrets\n"},
        {.path = "/etc/rsyncd.partner.secrets",
         .content = std::string("root:") + kSecret + "\n",
         .mode = 0600},
        {.path = "/tmp/partner", .directory = true, .mode = 0755},
    };
}

// Starts the partner's daemon, waits until it answers, then runs the command.
std::vector<std::string> WithPartner(const std::vector<std::string> &argv) {
    std::vector<std::string> wrapped = {
        "/bin/sh", "-c",
        "/usr/bin/rsync --daemon --no-detach --config=/etc/rsyncd.partner.conf --port=874 "
        "--address=127.0.0.1 & "
        "for i in $(seq 100); do /usr/bin/rsync --port=874 127.0.0.1:: > /dev/null 2>&1 && "
        "break; sleep 0.05; done; exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Pair state files: both nodes online, or node1 alone; the cluster's processes alive unless
// stopped (pid 1 of the appliance stands in for them).
enum class Pair { BothOnline, SingleNode, ProcessesStopped };

std::vector<FileSpec> PairState(Pair pair) {
    std::vector<FileSpec> files = {
        {.path = "/run/kelosdk/lock", .directory = true, .mode = 0755},
        {.path = "/usr/kelo/etc/packages/DualNode/ha.conf",
         .content =
             pair == Pair::SingleNode ? "host0=\"node1\"\n" : "host0=\"node1\"\nhost1=\"node2\"\n"},
        {.path = "/tmp/ha/ha_node_status",
         .content =
             pair == Pair::SingleNode ? "node1: ONLINE\n" : "node1: ONLINE\nnode2: ONLINE\n"},
    };
    if (pair != Pair::ProcessesStopped) {
        files.push_back({.path = "/run/corosync.pid", .content = "1\n"});
        files.push_back({.path = "/run/pacemaker.pid", .content = "1\n"});
    }
    return files;
}

enum class Role { Off, Passive, Active };

// A node at build 25000 (the KPTI hook applies) with the sample handler, the pair's tools at
// the paths of high availability built into the system (or of the package), healthy answers
// and a partner "node2" at 127.0.0.1 that confirms the KPTI setting.
ApplianceSpec Node(Role role, bool package = false, Pair pair = Pair::BothOnline) {
    ApplianceSpec layout;
    layout.hostname = "node1";
    layout.files = {
        {.path = "/etc.defaults/VERSION",
         .content = "majorversion=\"6\"\nproductversion=\"6.2.3\"\nbuildnumber=\"25000\"\n"},
        {.path = "/etc.defaults/keloinfo.conf",
         .content = "support_spectre_meltdown_mitigation=\"yes\"\n"},
        {.path = kHandler, .content = kSampleHandler, .mode = 0755},
        {.path = "/tmp/ha/info_hd.remote", .content = "disks of node2\n"},
        {.path = "/var/lib/ha", .directory = true, .mode = 0755},
        Keloha(package ? kPackageKeloha : kSystemKeloha),
        CrmNode("/usr/bin/crm_node"),
        CrmNode("/usr/local/bin/crm_node"),
        Crm(),
        {.path = package ? kPackagePassword : kSystemPassword,
         .content = std::string(kSecret) + "\n",
         .mode = 0600},
        Answer("keloha--status", "healthy\n"),
        Answer("keloha--remote-name", "node2\n"),
        Answer("keloha--remote-drbdip", "127.0.0.1\n"),
        Answer("keloha--local-name", "node1\n"),
        Answer("kpti.json", R"({"data": {"enable_spectre_meltdown_mitigation": true}})"),
        Answer("answer", R"({"success": true})"),
        Answer("answer.delay", "0.3"),
    };
    for (const auto &file : PatchCheckTools()) {
        layout.files.push_back(file);
    }
    for (const auto &file : Partner()) {
        layout.files.push_back(file);
    }
    for (const auto &file : PairState(pair)) {
        layout.files.push_back(file);
    }
    if (package) {
        layout.files.push_back({.path = "/var/packages/DualNode/INFO", .content = "package\n"});
        layout.files.push_back(Keloha("/usr/local/bin/keloha"));
    }
    if (role != Role::Off) {
        layout.files.push_back({.path = "/tmp/.ha.running", .content = ""});
    }
    if (role == Role::Active) {
        layout.files.push_back({.path = "/tmp/ha_role_active", .content = ""});
    }
    return layout;
}

// Sets a stand-in's answer between runs.
void SetAnswer(Appliance &appliance, const std::string &name, const std::string &content) {
    appliance.WriteFile(Answer(name, content));
}

RunResult Probe(Appliance &appliance, const std::vector<std::string> &args,
                const RunOptions &options = {}) {
    std::vector<std::string> argv = {HA_HOOKS_PROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return appliance.Run(argv, options);
}

// A hook run through the probe, with the calls of earlier runs forgotten.
struct HookRun {
    std::string out;    // the hook's result
    std::string calls;  // the stand-ins' calls
    RunResult run;
};

// The probe's pauses are not slept: a partner's answer comes through them.
const RunOptions kAnswerAtOnce = {
    .env = {{"HA_HOOKS_PROBE_ANSWER", "/tmp/standin/answer"}, {"HA_HOOKS_PROBE_ANSWER_AFTER", "1"}},
};

HookRun RunHook(Appliance &appliance, const char *hook, bool partner = false,
                const RunOptions &options = {}) {
    appliance.WriteFile({.path = kCalls, .content = ""});
    std::vector<std::string> argv = {HA_HOOKS_PROBE_BIN, "hook", hook};
    RunResult r = appliance.Run(partner ? WithPartner(argv) : argv, options);
    EXPECT_EQ(r.ExitCode(), 0) << hook << "\n" << r.err;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return {out, appliance.ReadFileOrEmpty(kCalls), r};
}

// The text of a message logged from file ("<file>:<line> <text>"), or nothing.
std::optional<std::string> TextFrom(const std::string &message, const std::string &file) {
    if (!message.starts_with(file + ":")) {
        return std::nullopt;
    }
    std::size_t at = file.size() + 1;
    std::size_t digits = 0;
    while (at + digits < message.size() &&
           std::isdigit(static_cast<unsigned char>(message[at + digits]))) {
        ++digits;
    }
    if (digits == 0 || at + digits >= message.size() || message[at + digits] != ' ') {
        return std::nullopt;
    }
    return message.substr(at + digits + 1);
}

// True when text is the message's text, or begins it when text ends in "*".
bool TextMatches(const std::optional<std::string> &logged, const std::string &text) {
    if (!logged) {
        return false;
    }
    if (!text.empty() && text.back() == '*') {
        return logged->starts_with(text.substr(0, text.size() - 1));
    }
    return *logged == text;
}

// True when a message of the file has the text (a beginning when it ends in "*").
bool LoggedFrom(const RunResult &r, const std::string &file, const std::string &text) {
    for (const auto &message : r.Messages(LOG_ERR)) {
        if (TextMatches(TextFrom(message, file), text)) {
            return true;
        }
    }
    return false;
}

std::size_t Count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

void ExpectNoSecretLogged(const RunResult &r) {
    for (const auto &line : r.syslog) {
        EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
    }
}

// ---- The hook run as the upgrade service starts it ---------------------------------------------

TEST(HAHooksEndToEnd, WithoutAnActivePairNoToolIsStarted) {
    struct Case {
        const char *name;
        Role role;
        bool package;
        bool diskInfoCopied;
    };
    const Case cases[] = {
        {"high availability off", Role::Off, false, false},
        {"high availability off, package installed", Role::Off, true, false},
        {"passive node", Role::Passive, false, true},
        {"passive node, package installed", Role::Passive, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(Node(c.role, c.package));
        RunResult r = appliance.Run(WithPartner({UPDATER_BIN, "-k", "pre"}));
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(appliance.ReadFileOrEmpty(kCalls), "");
        EXPECT_EQ(appliance.ReadFileOrEmpty(kHandler), kSampleHandler);
        EXPECT_FALSE(appliance.Exists(kPartnerCopy));
        EXPECT_EQ(appliance.ReadFileOrEmpty("/var/lib/ha/info_hd.remote"),
                  c.diskInfoCopied ? "disks of node2\n" : "");
        EXPECT_FALSE(r.Logged("Start synchronizing KPTI setting"));
        EXPECT_TRUE(r.Logged("execute hook action for version: 25000"));
    }
}

// The active node of a pair built into the system: the upgrade notice branch is added and
// pushed to the partner, the partner is told, its disk information copied, and the KPTI
// setting confirmed by the partner.
TEST(HAHooksEndToEnd, TheActiveNodePreparesItsPartner) {
    Appliance appliance(Node(Role::Active));
    // The replication address as a tool may print it, with a carriage return.
    SetAnswer(appliance, "keloha--remote-drbdip", "127.0.0.1\r\n");
    RunResult r = appliance.Run(WithPartner({UPDATER_BIN, "-k", "pre"}));
    EXPECT_EQ(r.ExitCode(), 0) << r.err;

    std::string edited = appliance.ReadFileOrEmpty(kHandler);
    EXPECT_EQ(Count(edited, kNoticeMarker), 1u);
    EXPECT_LT(edited.find("\"UPDT_PRE\")"), edited.find("\"STRUCT  \")"));
    EXPECT_EQ(Count(edited, kPatchMarker), 0u) << "the package's branch on a built-in pair";
    EXPECT_EQ(appliance.ReadFileOrEmpty(kPartnerCopy), edited);

    std::string calls = appliance.ReadFileOrEmpty(kCalls);
    std::string pid;
    std::size_t request = calls.find("[API_REQ ");
    ASSERT_NE(request, std::string::npos) << calls;
    pid = calls.substr(request + 9, 8);
    EXPECT_EQ(calls,
              std::string(kSystemKeloha) + " [--status]\n" + kSystemKeloha + " [--remote-name]\n" +
                  kSystemKeloha + " [--remote-drbdip]\n" +
                  "/bin/crm_node [--node=node2] [--mesg=UPDT_PRE]\n" +
                  "/usr/kelo/bin/kelowebapi [--exec] [api=KELO.Core.Hardware.SpectreMeltdown] "
                  "[method=get] [version=1]\n" +
                  kSystemKeloha + " [--remote-name]\n" +
                  "/usr/bin/crm_node [--node] [node2] [--mesg] [API_REQ " + pid +
                  "--exec api=KELO.Core.Hardware.SpectreMeltdown method=set version=1 "
                  "enable_spectre_meltdown_mitigation=true]\n");
    EXPECT_EQ(pid.size(), 8u);
    EXPECT_EQ(appliance.ReadFileOrEmpty("/var/lib/ha/info_hd.remote"), "disks of node2\n");
    for (const char *line :
         {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled",
          "Setting remote KPTI", "Succeeded in synchronizing KPTI setting"}) {
        EXPECT_TRUE(LoggedFrom(r, "ha_kpti.cpp", line)) << line;
    }
    ExpectNoSecretLogged(r);
}

// A push the partner refuses stops the pre-hook run: the partner is not told and the later
// hooks do not run, while the edit stays.
TEST(HAHooksEndToEnd, AWrongPasswordFailsThePush) {
    Appliance appliance(Node(Role::Active));
    appliance.WriteFile({.path = kSystemPassword, .content = "not the secret\n", .mode = 0600});
    RunResult r = appliance.Run(WithPartner({UPDATER_BIN, "-k", "pre"}));
    EXPECT_EQ(r.ExitCode(), 255) << r.err;
    EXPECT_TRUE(
        LoggedFrom(r, "ha_hooks.cpp", "Failed to sync the updated handle ais file to remote"));
    EXPECT_TRUE(r.Logged("upgrade flow is interruptted by hard type pre-hook, err=255"));
    EXPECT_FALSE(appliance.Exists(kPartnerCopy));
    EXPECT_EQ(Count(appliance.ReadFileOrEmpty(kHandler), kNoticeMarker), 1u);
    EXPECT_EQ(appliance.ReadFileOrEmpty(kCalls).find("crm_node"), std::string::npos);
    EXPECT_FALSE(r.Logged("Start synchronizing KPTI setting"));
    ExpectNoSecretLogged(r);
}

// The partner's disk information is a convenience: a copy that fails is told and the upgrade
// goes on.
TEST(HAHooksDiskInfo, ACopyThatFailsIsLoggedAndTheHookSucceeds) {
    ApplianceSpec layout = Node(Role::Active);
    std::erase_if(layout.files,
                  [](const FileSpec &file) { return file.path == "/tmp/ha/info_hd.remote"; });
    Appliance appliance(layout);
    HookRun run = RunHook(appliance, "disk-info");
    EXPECT_EQ(run.out, "0");
    EXPECT_TRUE(LoggedFrom(run.run, "ha_hooks.cpp", "Failed to copy /tmp/ha/info_hd.remote"));
    EXPECT_FALSE(appliance.Exists("/var/lib/ha/info_hd.remote"));
}

// ---- The common start of the handler hooks -----------------------------------------------------

TEST(HAHooksStart, WhatThePairToolsAnswerDecides) {
    const std::string status = std::string(kSystemKeloha) + " [--status]\n";
    const std::string name = std::string(kSystemKeloha) + " [--remote-name]\n";
    const std::string address = std::string(kSystemKeloha) + " [--remote-drbdip]\n";
    struct Case {
        const char *name;
        std::vector<FileSpec> answers;
        const char *result;
        const char *logged;  // by ha_hooks.cpp
        std::string calls;
        bool edited;
    };
    const Case cases[] = {
        {"a status that only begins with healthy",
         {Answer("keloha--status", "healthyX\n")},
         "0",
         "HA is not healthy(healthyX), skip run pre hook",
         status,
         false},
        {"a status in other letter case",
         {Answer("keloha--status", "Healthy\n")},
         "0",
         "HA is not healthy(Healthy), skip run pre hook",
         status,
         false},
        {"no status word",
         {Answer("keloha--status", " \n")},
         "-1",
         "Failed to get HA status",
         status,
         false},
        {"no partner name",
         {Answer("keloha--remote-name", "\n")},
         "-1",
         "Failed to get remote host name",
         status + name,
         false},
        {"an empty address line",
         {Answer("keloha--remote-drbdip", "\n\n")},
         "-1",
         "Failed to get remote drbd ip",
         status + name + address,
         false},
        {"the partner refuses the notice",
         {Answer("crm_node.exit", "1")},
         "-1",
         "Failed to send ais to remote",
         status + name + address + "/bin/crm_node [--node=node2] [--mesg=UPDT_PRE]\n",
         true},
        {"the notice sent",
         {},
         "0",
         nullptr,
         status + name + address + "/bin/crm_node [--node=node2] [--mesg=UPDT_PRE]\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(Node(Role::Active));
        for (const auto &answer : c.answers) {
            appliance.WriteFile(answer);
        }
        HookRun run = RunHook(appliance, "upgrade", true);
        EXPECT_EQ(run.out, c.result);
        EXPECT_EQ(run.calls, c.calls);
        if (c.logged != nullptr) {
            EXPECT_TRUE(LoggedFrom(run.run, "ha_hooks.cpp", c.logged));
        } else {
            EXPECT_TRUE(run.run.Messages(LOG_ERR).empty()) << run.run.Messages(LOG_ERR)[0];
        }
        EXPECT_EQ(appliance.Exists(kPartnerCopy), c.edited);
        EXPECT_EQ(Count(appliance.ReadFileOrEmpty(kHandler), kNoticeMarker), c.edited ? 1u : 0u);
    }
}

TEST(HAHooksStart, AnEditThatFailsStopsTheHook) {
    // sed cannot edit what is not there: it runs and exits non-zero.
    ApplianceSpec layout = Node(Role::Active);
    std::erase_if(layout.files, [](const FileSpec &file) { return file.path == kHandler; });
    Appliance appliance(layout);
    HookRun run = RunHook(appliance, "upgrade", true);
    EXPECT_EQ(run.out, "-1");
    EXPECT_TRUE(LoggedFrom(run.run, "ha_hooks.cpp", "Failed to sed file: /tmp/ha/handle_ais.sh"));
    EXPECT_EQ(run.calls.find("crm_node"), std::string::npos);
    EXPECT_FALSE(appliance.Exists(kPartnerCopy));
}

// ---- The patch check branch
// -----------------------------------------------------------------------

// Run again, the hook adds nothing: one branch, ahead of the script's own, pushed each time.
TEST(HAHooksPatchCheck, TheBranchIsAddedOnceAheadOfTheOriginal) {
    Appliance appliance(Node(Role::Active, true));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        HookRun hook = RunHook(appliance, "patch-check", true);
        EXPECT_EQ(hook.out, "0");
        EXPECT_EQ(hook.calls, std::string(kPackageKeloha) + " [--status]\n" + kPackageKeloha +
                                  " [--remote-name]\n" + kPackageKeloha + " [--remote-drbdip]\n");
        std::string edited = appliance.ReadFileOrEmpty(kHandler);
        EXPECT_EQ(Count(edited, kPatchMarker), 1u);
        EXPECT_EQ(Count(edited, "\"P_CHKREQ\")"), 2u);
        EXPECT_EQ(Count(edited, "old patch check"), 1u);
        EXPECT_LT(edited.find(kPatchMarker), edited.find("old patch check"));
        EXPECT_EQ(appliance.ReadFileOrEmpty(kPartnerCopy), edited);
        ExpectNoSecretLogged(hook.run);
    }
    // The upgrade notice belongs to a pair built into the system.
    EXPECT_EQ(RunHook(appliance, "upgrade").calls, "");

    // The added branch is the one that answers.
    appliance.WriteFile({.path = "/tmp/ha/msg.0", .content = "P_CHKREQ       1/tmp/none.pat"});
    appliance.WriteFile(Answer("status.json", "{}"));
    RunResult r =
        appliance.Run({"/bin/sh", "-c", "/bin/sh /tmp/ha/handle_ais.sh /tmp/ha/msg.0 | cat"});
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(appliance.ReadFileOrEmpty(kHandlerLog).find("info [check patch_new]\n"), 0u);
    EXPECT_EQ(appliance.ReadFileOrEmpty(kHandlerLog).find("old patch check"), std::string::npos);
}

// The edited handler answers a patch check request: the response file it sends reads
// "P_CHKRES", the requester's pid and the verdict; a refused patch is deleted, and only when
// it is a regular file.
TEST(HAHooksPatchCheck, TheEditedHandlerAnswersARequest) {
    const std::string allowed = R"({"success": true, "data": {"allow_upgrade": true}})";
    const std::string refused = R"({"success": true, "data": {"allow_upgrade": false}})";
    const std::string noSpace =
        R"({"success": false, "data": {"allow_upgrade": false, "reason": "no enough volume space"}})";
    struct Case {
        const char *name;
        std::string status;   // the web API's upgrade status
        int checkExit;        // of keloupgrade --check-pat
        const char *version;  // productversion of this node
        bool patchIsLink;     // the message names a link to the patch
        const char *verdict;
        const char *sizeFile;  // what the web API found in the size file
        bool checked;          // keloupgrade ran
        bool patchKept;
    };
    const Case cases[] = {
        {"accepted", allowed, 0, "6.2.3", false, "0", "500", true, true},
        {"accepted on 6.2.2: the full size", allowed, 0, "6.2.2", false, "0", "1000", true, true},
        {"upgrade not allowed", refused, 0, "6.2.3", false, "1", "500", false, false},
        {"not enough volume space", noSpace, 0, "6.2.3", false, "2", "500", false, false},
        {"an answer that is not JSON", "busy", 0, "6.2.3", false, "1", "500", false, false},
        {"the check fails", allowed, 1, "6.2.3", false, "3", "500", true, false},
        {"a link is never deleted", allowed, 1, "6.2.3", true, "3", "500", true, true},
    };
    const std::string patch = "/tmp/up date's $patch.pat";  // words a shell would split
    const std::string link = "/tmp/patch link";
    Appliance appliance(Node(Role::Active, true));
    ASSERT_EQ(RunHook(appliance, "patch-check", true).out, "0");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        appliance.WriteFile({.path = "/etc.defaults/VERSION",
                             .content = std::string("productversion=\"") + c.version + "\"\n"});
        appliance.WriteFile({.path = patch, .content = std::string(1000, 'p')});
        if (c.patchIsLink) {
            appliance.WriteFile({.path = link, .symlinkTarget = patch});
        }
        appliance.WriteFile(Answer("status.json", c.status));
        appliance.WriteFile(Answer("keloupgrade.exit", std::to_string(c.checkExit)));
        appliance.WriteFile({.path = "/tmp/standin/sent", .content = ""});
        appliance.WriteFile({.path = kCalls, .content = ""});
        appliance.WriteFile({.path = kHandlerLog, .content = ""});
        const std::string named = c.patchIsLink ? link : patch;
        appliance.WriteFile({.path = "/tmp/ha/msg.1", .content = "P_CHKREQ    4242" + named});
        // The branch works in the background; the pipe ends when it does.
        RunResult r =
            appliance.Run({"/bin/sh", "-c", "/bin/sh /tmp/ha/handle_ais.sh /tmp/ha/msg.1 | cat"});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;

        EXPECT_EQ(appliance.ReadFileOrEmpty("/tmp/standin/sent"),
                  std::string("P_CHKRES\n4242\n") + c.verdict + "\n");
        std::string calls = appliance.ReadFileOrEmpty(kCalls);
        EXPECT_NE(calls.find(std::string("size file: ") + c.sizeFile + "\n"), std::string::npos)
            << calls;
        EXPECT_EQ(calls.find("/usr/kelo/sbin/keloupgrade [--check-pat] [" + named + "]\n") !=
                      std::string::npos,
                  c.checked)
            << calls;
        EXPECT_NE(calls.find("crm_node [--node=node2] [--mesg=-fIlE-:/tmp/ha/.ha.patch.check."),
                  std::string::npos)
            << calls;
        std::string log = appliance.ReadFileOrEmpty(kHandlerLog);
        EXPECT_EQ(log.find("info [check patch_new]\n"), 0u) << log;
        EXPECT_EQ(log.find("old patch check"), std::string::npos) << log;
        EXPECT_EQ(log.find("check-pat failed: keloupgrade --check-pat fail") != std::string::npos,
                  *c.verdict != '0')
            << log;
        EXPECT_EQ(appliance.Exists(patch), c.patchKept);
        if (c.patchIsLink) {
            EXPECT_TRUE(appliance.Exists(link));
        }
        EXPECT_FALSE(appliance.Exists("/tmp/ha/msg.1"));
        EXPECT_FALSE(appliance.Exists("/tmp/server.pat.size"));
        EXPECT_EQ(r.out, "");
    }
}

// The upgrade notice branch waits for this node's patch and standby, then keeps the partner's
// busy flag cleared until this node is online again. Its pauses are recorded, not slept.
TEST(HAHooksUpgradeNotice, TheEditedHandlerWaitsForTheNodeToComeBack) {
    Appliance appliance(Node(Role::Active));
    // Edited twice: one branch, ahead of the label it was inserted before.
    ASSERT_EQ(RunHook(appliance, "upgrade", true).out, "0");
    ASSERT_EQ(RunHook(appliance, "upgrade", true).out, "0");
    std::string edited = appliance.ReadFileOrEmpty(kHandler);
    EXPECT_EQ(Count(edited, kNoticeMarker), 1u);
    EXPECT_EQ(Count(edited, "\"UPDT_PRE\")"), 1u);
    EXPECT_LT(edited.find("\"UPDT_PRE\")"), edited.find("\"STRUCT  \")"));
    appliance.WriteFile({.path = "/upd@te.pat", .content = "patch"});
    appliance.WriteFile({.path = "/tmp/ha/ha_remote_busy", .content = ""});
    // Another node whose name holds this one's, then this node in standby, then after the
    // first ten passes still in standby, then online.
    appliance.WriteFile(Answer("crm.1", "Node node10: standby\nNode node1: online\n"));
    appliance.WriteFile(Answer("crm.2", "Node node1: standby\n"));
    appliance.WriteFile(Answer("crm.3", "Node node1: standby\n"));
    appliance.WriteFile(Answer("crm.last", "Node node1: Online\nNode node2: standby\n"));
    appliance.WriteFile({.path = "/tmp/fakebin/sleep",
                         .content = "#!/bin/sh\necho \"sleep $*\" >> /tmp/ha.calls\n"
                                    ": > /tmp/ha/ha_remote_busy\n",
                         .mode = 0755});
    appliance.WriteFile({.path = kCalls, .content = ""});
    appliance.WriteFile({.path = "/tmp/ha/msg.2", .content = "UPDT_PRE"});
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    RunResult r = appliance.Run({"/bin/sh", "-c",
                                 "PATH=/tmp/fakebin:$PATH /bin/sh /tmp/ha/handle_ais.sh "
                                 "/tmp/ha/msg.2 | cat"},
                                options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;

    std::string calls = appliance.ReadFileOrEmpty(kCalls);
    EXPECT_EQ(Count(calls, "/usr/kelo/keloha/sbin/keloha [--local-name]\n"), 1u) << calls;
    EXPECT_EQ(Count(calls, "/bin/crm [status]\n"), 4u) << calls;
    EXPECT_EQ(Count(calls, "sleep 1\n"), 21u) << calls;
    EXPECT_FALSE(appliance.Exists("/tmp/ha/ha_remote_busy"));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kHandlerLog), "info [UPDT_PRE]\n");
}

// ---- The KPTI setting --------------------------------------------------------------------------

TEST(HAHooksKPTI, TheSettingReachesThePartnerOrTheHookFails) {
    const std::string webApi =
        "/usr/kelo/bin/kelowebapi [--exec] "
        "[api=KELO.Core.Hardware.SpectreMeltdown] [method=get] [version=1]\n";
    struct Case {
        const char *name;
        std::vector<FileSpec> files;
        const char *result;
        std::vector<std::string> logged;  // by ha_kpti.cpp, in this order ("*": a beginning)
        bool askedWebApi;
        const char *request;  // the request's tail; null: none sent
        Pair pair = Pair::BothOnline;
        bool package = false;  // the tools of the package, not of the system
    };
    const std::string kptiFailed = "Failed to get local KPTI setting";
    const Case cases[] = {
        {"confirmed",
         {},
         "0",
         {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled",
          "Setting remote KPTI", "Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"disabled, confirmed",
         {Answer("kpti.json", R"({"data":{"enable_spectre_meltdown_mitigation":false}})")},
         "0",
         {"KPTI setting: disabled", "Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=false"},
        {"the flag as a string",
         {Answer("kpti.json", R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})")},
         "-1",
         {"Failed to check KPTI resposne", kptiFailed},
         true,
         nullptr},
        {"no data member",
         {Answer("kpti.json", R"({"enable_spectre_meltdown_mitigation":true})")},
         "-1",
         {"Failed to check KPTI resposne", kptiFailed},
         true,
         nullptr},
        {"data not an object",
         {Answer("kpti.json", R"({"data":[true]})")},
         "-1",
         {"Failed to check KPTI resposne", kptiFailed},
         true,
         nullptr},
        {"an answer that is not an object",
         {Answer("kpti.json", "true")},
         "-1",
         {"Failed to check KPTI resposne", kptiFailed},
         true,
         nullptr},
        {"no answer",
         {Answer("kpti.json", "")},
         "-1",
         {"Failed to read process output", kptiFailed},
         true,
         nullptr},
        {"no passive server",
         {},
         "0",
         {"Start synchronizing KPTI setting",
          "Cluster without passive server, skip synchronizing KPTI setting"},
         false,
         nullptr,
         Pair::SingleNode},
        {"a pair state that cannot be told does not skip",
         {},
         "0",
         {"Start synchronizing KPTI setting", "Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=true",
         Pair::ProcessesStopped},
        {"KPTI not supported",
         {{.path = "/etc.defaults/keloinfo.conf",
           .content = "support_spectre_meltdown_mitigation=\"no\"\n"}},
         "0",
         {"Start synchronizing KPTI setting", "Do not support KPTI"},
         false,
         nullptr},
        {"the partner fails to set it",
         {Answer("answer", R"({"success": false})")},
         "-1",
         {"WebAPI failure: /tmp/ha/ha.webapi.return.*", "Failed to set remote KPTI"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"the partner's answer is empty",
         {Answer("answer", "")},
         "-1",
         {"Can't read remote response: /tmp/ha/ha.webapi.return.*", "Failed to set remote KPTI"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"the partner cannot be messaged",
         {Answer("crm_node.exit", "1")},
         "-1",
         {"Command failure", "Failed to set remote KPTI"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"no partner name",
         {Answer("keloha--remote-name", "\n")},
         "-1",
         {"Failed to get remote host name", "Failed to get remote hostname",
          "Failed to set remote KPTI"},
         true,
         nullptr},
        {"a partner name without a line end is used whole",
         {Answer("keloha--remote-name", "node2")},
         "0",
         {"Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"a partner name ending in a carriage return and a line feed",
         {Answer("keloha--remote-name", "node2\r\n")},
         "0",
         {"Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=true"},
        {"a pair installed as a package",
         {},
         "0",
         {"Succeeded in synchronizing KPTI setting"},
         true,
         "enable_spectre_meltdown_mitigation=true",
         Pair::BothOnline,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec layout = Node(Role::Active, c.package, c.pair);
        for (const auto &file : c.files) {
            if (auto *laid = updater_test::FindFile(layout.files, file.path)) {
                *laid = file;
            } else {
                layout.files.push_back(file);
            }
        }
        // The probe answers for the partner, whose own answer would come too late.
        updater_test::FindFile(layout.files, "/tmp/standin/answer.delay")->content = "3600";
        Appliance appliance(layout);
        HookRun run = RunHook(appliance, "kpti", false, kAnswerAtOnce);
        EXPECT_EQ(run.out, c.result);
        std::size_t at = 0;
        for (const auto &line : c.logged) {
            bool found = false;
            std::vector<std::string> messages = run.run.Messages(LOG_ERR);
            for (; at < messages.size() && !found; ++at) {
                found = TextMatches(TextFrom(messages[at], "ha_kpti.cpp"), line);
            }
            EXPECT_TRUE(found) << line;
        }
        EXPECT_EQ(run.calls.find(webApi) != std::string::npos, c.askedWebApi) << run.calls;
        std::size_t request = run.calls.find("[--mesg] [API_REQ ");
        EXPECT_EQ(request != std::string::npos, c.request != nullptr) << run.calls;
        if (c.request != nullptr && request != std::string::npos) {
            const std::string tools = c.package ? "/usr/local/bin/" : "/usr/kelo/keloha/sbin/";
            const std::string crmNode = c.package ? "/usr/local/bin/" : "/usr/bin/";
            EXPECT_NE(run.calls.find(tools + "keloha [--remote-name]\n" + crmNode +
                                     "crm_node [--node] [node2] [--mesg] [API_REQ "),
                      std::string::npos)
                << run.calls;
            EXPECT_NE(run.calls.find(std::string(c.request) + "]\n", request), std::string::npos)
                << run.calls;
        }
    }
}

// The partner's answer is looked for 42 times, 250 ms apart; an answer after the last look is
// not seen, and one left by an earlier run is removed before the request goes out.
TEST(HAHooksKPTI, TheWaitForThePartnersAnswer) {
    struct Case {
        const char *name;
        const char *answerAfter;  // the pause after which the partner answers
        bool stale;               // an earlier run's confirmation is there before the request
        int result;
        int pauses;
    };
    const Case cases[] = {
        {"after the first look", "1", false, 1, 1},
        {"at the last look", "41", false, 1, 41},
        {"after the last look", "42", false, 0, 41},
        {"an earlier run's answer is not this run's", "42", true, 0, 41},
    };
    // The partner of this test answers through the probe's pauses only.
    ApplianceSpec layout = Node(Role::Active);
    for (auto &file : layout.files) {
        if (file.path == "/tmp/standin/answer") {
            file.path = "/tmp/standin/probe-answer";
        }
    }
    Appliance appliance(layout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.env = {{"HA_HOOKS_PROBE_ANSWER", "/tmp/standin/probe-answer"},
                       {"HA_HOOKS_PROBE_ANSWER_AFTER", c.answerAfter}};
        if (c.stale) {
            options.env["HA_HOOKS_PROBE_STALE"] = "/tmp/standin/probe-answer";
        }
        RunResult r = Probe(appliance, {"set-remote-kpti", "true"}, options);
        std::string pauses;
        for (int i = 0; i < c.pauses; ++i) {
            pauses += (i == 0 ? "" : ",") + std::string("250000");
        }
        EXPECT_EQ(r.out, std::to_string(c.result) + " pauses=" + pauses + "\n") << r.err;
        if (c.result == 0) {
            EXPECT_TRUE(LoggedFrom(r, "ha_kpti.cpp", "No response: /tmp/ha/ha.webapi.return.*"));
        } else {
            EXPECT_TRUE(r.Messages(LOG_ERR).empty()) << r.Messages(LOG_ERR)[0];
        }
    }
}

// ---- Reading a tool's output ------------------------------------------------------------------

TEST(HAHooksReadAll, AStreamOfAnyLengthIsReadWhole) {
    struct Case {
        const char *name;
        std::size_t size;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one byte short of a block", 1023},
        {"exactly one block", 1024},
        {"one byte over a block", 1025},
        {"several blocks", 3000},
    };
    ApplianceSpec layout;
    for (const auto &c : cases) {
        std::string data;
        for (std::size_t i = 0; i < c.size; ++i) {
            data += static_cast<char>('a' + i % 26);
        }
        layout.files.push_back({.path = "/tmp/data." + std::to_string(c.size), .content = data});
    }
    Appliance appliance(layout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/tmp/data." + std::to_string(c.size);
        RunResult r = Probe(appliance, {"read-all", path});
        EXPECT_EQ(r.out, std::to_string(c.size + 1) + "\n" + appliance.ReadFileOrEmpty(path))
            << r.err;
        EXPECT_TRUE(r.Messages().empty());
    }
}

TEST(HAHooksReadAll, RefusedParametersAndAFailedReadStoreNothing) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *out;
        const char *logged;
    };
    const Case cases[] = {
        {"no stream", {"read-all", "null-stream"}, "0\n", "Bad parameters"},
        {"no place for the buffer", {"read-all", "null-out"}, "0\n", "Bad parameters"},
        {"a buffer already held", {"read-all", "set-out"}, "0 kept\n", "Bad parameters"},
        {"a stream that cannot be read",
         {"read-all", "write-only", "/tmp/data"},
         "0\n",
         "Can't read from pipe: Bad file descriptor"},
    };
    ApplianceSpec layout;
    layout.files.push_back({.path = "/tmp/data", .content = "data"});
    Appliance appliance(layout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Probe(appliance, c.args);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_TRUE(LoggedFrom(r, "read_all_from_stream.cpp", c.logged));
    }
}

}  // namespace
