// Runs the version hook tables: each applicable action in a child of its own, one after
// another, so an action shares nothing in memory with the runner or with the next action.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/hooks/hook_table.h"
#include "updater/updater.h"

namespace {

constexpr char kVersionPath[] = "/etc.defaults/VERSION";
constexpr char kBuildKey[] = "buildnumber";
constexpr int kBuildSize = 16;

// The leading decimal digits of text; none gives 0. A number beyond the 32-bit range counts
// as the newest build there can be rather than wrapping round to an old one, which would run
// actions meant only for old systems.
std::uint32_t ParseBuild(const char *text) {
    constexpr std::uint32_t kNewest = UINT32_MAX;
    std::uint64_t value = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        if (value > kNewest) {
            return kNewest;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The build of the running system. Unreadable, it is 0: every entry applies, since an action
// skipped on an old system may break its upgrade, while one run needlessly only repeats work.
std::uint32_t CurrentBuild() {
    char build[kBuildSize] = {};
    if (TLIBCFileGetKeyValue(kVersionPath, kBuildKey, build, sizeof build, 0) <= 0) {
        UPDT_LOG_ERR("Failed to get buildnum from %s", kVersionPath);
    }
    return ParseBuild(build);
}

}  // namespace

int ExecuteHookAction(const HookEntry *entry) {
    if (entry == nullptr || entry->action == nullptr) {
        UPDT_LOG_ERR("bad parameter");
        return -1;
    }
    pid_t child = TLIBCProcFork(TLIB_PROC_FORK_NULL_STDIO);
    if (child < 0) {
        UPDT_LOG_ERR("fork failed");
        return -1;
    }
    if (child == 0) {
        // No exit handlers and no flush: the runner's handlers and buffers are not the
        // child's to run.
        _exit(entry->action());
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // The exit byte of a child that never exited is 0, which would pass for success: an
    // action that was killed, or whose end cannot be learnt, has failed.
    if (waited < 0) {
        UPDT_LOG_ERR("failed to wait for the hook action, %m");
        return -1;
    }
    if (!WIFEXITED(status)) {
        UPDT_LOG_ERR("hook action ended by signal %d", WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

int RunHookEntry(const HookEntry *entry, std::uint32_t currentBuild) {
    if (entry == nullptr) {
        UPDT_LOG_ERR("bad parameter");
        return -1;
    }
    int build = static_cast<int>(entry->build);
    if (entry->build != 0) {
        if (entry->build < currentBuild) {
            return 0;
        }
        UPDT_LOG_ERR("execute hook action for version: %d", build);
    }
    int result = ExecuteHookAction(entry);
    if (result != 0) {
        UPDT_LOG_ERR("failed to execute action: %d", build);
    }
    return result;
}

int RunHookTable(HookType type, const HookEntry *table) {
    std::uint32_t currentBuild = CurrentBuild();
    for (const HookEntry *entry = table; entry != nullptr && entry->action != nullptr; ++entry) {
        int result = RunHookEntry(entry, currentBuild);
        if (result == 0) {
            continue;
        }
        if (type != HookType::Pre) {
            UPDT_LOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(entry->build),
                         result);
        } else if (entry->type == HOOK_TYPE_HARD) {
            UPDT_LOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
    }
    return 0;
}

int RunVersionHooks(HookType type) {
    return RunHookTable(type, type == HookType::Pre ? PreHookTable : PostHookTable);
}
