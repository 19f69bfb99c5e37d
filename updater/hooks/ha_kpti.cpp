// Copies this node's KPTI (Spectre/Meltdown mitigation) setting to the passive node of a
// high-availability pair, through the web API of each node: read here, set there by a message
// whose answer the partner writes back to a file on this node.
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/owners.h"
#include "ha/ha.h"
#include "updater/base/log.h"
#include "updater/hooks/ha_hooks.h"
#include "updater/hooks/hook_table.h"

namespace {

// The package and built-in installs keep the pair's tools at different paths, so each tool has two
// constants; SetRemoteKPTI picks both from one HAPackageInstalled call, so they stay of the same
// kind.
constexpr char kWebApi[] = "/usr/kelo/bin/kelowebapi";
constexpr char kPackageTool[] = "/usr/local/bin/keloha";
constexpr char kSystemTool[] = "/usr/kelo/keloha/sbin/keloha";
constexpr char kPackageCrmNode[] = "/usr/local/bin/crm_node";
constexpr char kSystemCrmNode[] = "/usr/bin/crm_node";
constexpr char kDefaults[] = "/etc.defaults/keloinfo.conf";
constexpr char kSupportKey[] = "support_spectre_meltdown_mitigation";
constexpr char kSettingKey[] = "enable_spectre_meltdown_mitigation";
// The process id ties request and answer together: process 1234 sends it padded to eight columns
// and then waits for /tmp/ha/ha.webapi.return.1234. Both formats must be given the same id.
constexpr char kRequestFormat[] =
    "API_REQ %8d--exec api=KELO.Core.Hardware.SpectreMeltdown method=set version=1 "
    "enable_spectre_meltdown_mitigation=%s";
constexpr char kResponseFormat[] = "/tmp/ha/ha.webapi.return.%d";

constexpr std::size_t kRemoteNameSize = 1024;
constexpr std::size_t kRequestSize = 512;
constexpr std::size_t kResponsePathSize = 512;
// The partner's answer is looked for this many times, kAnswerPause apart: about ten seconds.
constexpr int kAnswerTests = 42;
constexpr useconds_t kAnswerPause = 250000;

// Drops the reference json_tokener_parse hands out. Members looked up inside the object are
// borrowed from it and must not outlive the owner.
struct JsonDeleter {
    void operator()(json_object *object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

struct Freer {
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, Freer>;

// The boolean member key of object, when object is a JSON object that has one.
bool BooleanMember(json_object *object, const char *key, bool *value) {
    // A null object is accepted, so callers can pass a failed parse straight in. The type test is
    // strict: the string "true" or the number 1 is refused, and *value is written only on success.
    json_object *member = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &member) ||
        !json_object_is_type(member, json_type_boolean)) {
        return false;
    }
    *value = json_object_get_boolean(member) != 0;
    return true;
}

// The local setting: 0 with *enabled, or -1 after the message naming the failure.
int LocalSetting(bool *enabled) {
    kelo::UniquePipe pipe(TLIBCProcPopen(kWebApi, "re", "--exec",
                                         "api=KELO.Core.Hardware.SpectreMeltdown", "method=get",
                                         "version=1", nullptr));
    if (!pipe) {
        UPDT_LOG_ERR("Failed to get KPTI setting");
        return -1;
    }
    char *raw = nullptr;
    std::size_t length = ReadAllFromStream(pipe.get(), &raw);
    // Owned before the length is tested, so every return below frees the buffer.
    Text output(raw);
    (void)pipe.close();  // only the answer counts
    // The length counts the terminating NUL: 1 means the tool printed nothing, 0 that nothing was
    // stored.
    if (length <= 1) {
        UPDT_LOG_ERR("Failed to read process output");
        return -1;
    }
    Json answer(json_tokener_parse(output.get()));
    json_object *data = nullptr;
    // The setting sits one level down, as in {"data": {"enable_spectre_meltdown_mitigation":
    // true}}. Malformed text parses to null and fails at the first test.
    if (answer == nullptr || !json_object_is_type(answer.get(), json_type_object) ||
        !json_object_object_get_ex(answer.get(), "data", &data) ||
        !BooleanMember(data, kSettingKey, enabled)) {
        UPDT_LOG_ERR("Failed to check KPTI resposne");
        return -1;
    }
    return 0;
}

}  // namespace

// Reports 1 for success and 0 for failure, the reverse of LocalSetting; PreHookKPTISync turns the
// 0 into -1. Sending the message proves nothing about the setting: only a "success" of true in the
// answer file does.
int SetRemoteKPTI(bool enabled) {
    const bool package = HAPackageInstalled();
    std::string name;
    // A blank first line still counts as read, so the empty name needs a test of its own.
    if (!HAReadToolLine(package ? kPackageTool : kSystemTool, "--remote-name", kRemoteNameSize,
                        &name) ||
        name.empty()) {
        UPDT_LOG_ERR("Failed to get remote host name");
        UPDT_LOG_ERR("Failed to get remote hostname");
        return 0;
    }
    char request[kRequestSize];
    int n = std::snprintf(request, sizeof request, kRequestFormat, static_cast<int>(getpid()),
                          enabled ? "true" : "false");
    // snprintf returns the length the whole text needs without its NUL, so a result equal to the
    // buffer size already means it was cut.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof request) {
        UPDT_LOG_ERR("Buffer too small");
        return 0;
    }
    char response[kResponsePathSize];
    n = std::snprintf(response, sizeof response, kResponseFormat, static_cast<int>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof response) {
        UPDT_LOG_ERR("Buffer too small");
        return 0;
    }
    // An answer left by an earlier run with the same process id would pass for this run's.
    if (unlink(response) != 0 && errno != ENOENT) {
        UPDT_LOG_ERR("Can't remove remote response file: %s", response);
        return 0;
    }
    // The request travels as one argument, spaces included. The old answer must be gone before
    // this point, since the partner may reply as soon as the message arrives.
    if (HARunTool(
            {package ? kPackageCrmNode : kSystemCrmNode, "--node", name, "--mesg", request}) != 0) {
        UPDT_LOG_ERR("Command failure");
        return 0;
    }
    bool arrived = false;
    for (int test = 1; test <= kAnswerTests; ++test) {
        if (access(response, F_OK) == 0) {
            arrived = true;
            break;
        }
        if (test < kAnswerTests) {
            usleep(kAnswerPause);
        }
    }
    if (!arrived) {
        UPDT_LOG_ERR("No response: %s", response);
        return 0;
    }
    kelo::UniqueFile file(std::fopen(response, "re"));
    if (!file) {
        UPDT_LOG_ERR("Can't open remote response file: %s", response);
        return 0;
    }
    char *raw = nullptr;
    std::size_t length = ReadAllFromStream(file.get(), &raw);
    Text content(raw);
    file.reset();
    if (length <= 1) {
        UPDT_LOG_ERR("Can't read remote response: %s", response);
        return 0;
    }
    // Unparsable text gives null, which BooleanMember refuses, so it ends in the same failure as
    // an explicit false.
    Json answer(json_tokener_parse(content.get()));
    bool success = false;
    if (!BooleanMember(answer.get(), "success", &success) || !success) {
        UPDT_LOG_ERR("WebAPI failure: %s", response);
        return 0;
    }
    return 1;
}

// Having nothing to do returns 0 and lets the upgrade go on: no running pair, a node that is not
// active, no passive server, or no support. A failed read or set returns -1, which stops the
// upgrade because the table lists this hook as hard.
int PreHookKPTISync() {
    if (!TLIBCHAIsRunning() || !TLIBCHAIsActiveNode()) {
        return 0;
    }
    // Progress uses the same log call as failures, so a line from here does not by itself mean
    // trouble.
    UPDT_LOG_ERR("Start synchronizing KPTI setting");
    if (HAHasPassiveServer() == 0) {
        UPDT_LOG_ERR("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    // Any result but 1 counts as unsupported, so a check that fails also skips the sync.
    if (TLIBCFileCheckKeyValue(kDefaults, kSupportKey, "yes", 0) != 1) {
        UPDT_LOG_ERR("Do not support KPTI");
        return 0;
    }
    UPDT_LOG_ERR("Retrieving KPTI setting");
    bool enabled = false;
    if (LocalSetting(&enabled) != 0) {
        UPDT_LOG_ERR("Failed to get local KPTI setting");
        return -1;
    }
    UPDT_LOG_ERR("KPTI setting: %s", enabled ? "enabled" : "disabled");
    UPDT_LOG_ERR("Setting remote KPTI");
    if (SetRemoteKPTI(enabled) == 0) {
        UPDT_LOG_ERR("Failed to set remote KPTI");
        return -1;
    }
    UPDT_LOG_ERR("Succeeded in synchronizing KPTI setting");
    return 0;
}
