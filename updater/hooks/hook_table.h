// The version hook tables and their runner: actions that prepare an upgrade (pre) or clean up
// after it (post), each tied to the newest installed build that still needs it.
#ifndef UPDATER_HOOKS_HOOK_TABLE_H
#define UPDATER_HOOKS_HOOK_TABLE_H

#include <cstdint>

#include "updater/updater.h"

inline constexpr int HOOK_TYPE_SOFT = 1;  // a failure is logged and the run goes on
inline constexpr int HOOK_TYPE_HARD = 2;  // a failing pre-hook stops the run with its result

// 0 on success, any other value an error code. Runs in a child of its own, whose exit status
// carries the low 8 bits of the result.
using HookAction = int (*)();

struct HookEntry {
    std::uint32_t build;  // newest installed build that needs the action; 0 = every build
    HookAction action;    // null ends a table
    int type;             // HOOK_TYPE_SOFT or HOOK_TYPE_HARD
};

extern const HookEntry PreHookTable[];
extern const HookEntry PostHookTable[];

// Reads the installed build and walks table as a pre-hook run (HookType::Pre) or a post-hook
// run: RunVersionHooks over any table, so a caller may drive the runner with actions of its own.
[[nodiscard]] int RunHookTable(HookType type, const HookEntry *table);
// Runs entry's action when currentBuild is at most its build (or its build is 0): 0 when it
// did not apply or succeeded, the action's result otherwise, -1 for a missing entry.
[[nodiscard]] int RunHookEntry(const HookEntry *entry, std::uint32_t currentBuild);
// Runs entry's action in a child with "/dev/null" on its standard streams and waits for it:
// the child's exit status, or -1 when it cannot be started, ends by a signal or cannot be
// waited for.
[[nodiscard]] int ExecuteHookAction(const HookEntry *entry);

// The actions of the high-availability pair and the key vault.
[[nodiscard]] int PreHookHAUpgradeHandler();
[[nodiscard]] int PreHookHAPatchCheckHandler();
[[nodiscard]] int PreHookHARemoteDiskInfo();
[[nodiscard]] int PreHookKPTISync();
[[nodiscard]] int UpdateKeloPKIVaultKey();

#endif
