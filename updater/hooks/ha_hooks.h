// The pre-hooks of a high-availability pair and what they share: the pair's message-handler
// script, the tools of the high-availability software and the reader of a tool's output.
#ifndef UPDATER_HOOKS_HA_HOOKS_H
#define UPDATER_HOOKS_HA_HOOKS_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr char kHAHandlerScript[] = "/tmp/ha/handle_ais.sh";
// Present when high availability is installed as a package rather than built into the system.
inline constexpr char kHAPackageInfo[] = "/var/packages/DualNode/INFO";

// Where the pair's tools live depends on it.
inline bool HAPackageInstalled() {
    return access(kHAPackageInfo, F_OK) == 0;
}

// The sed expressions that add a branch to the handler script, each before the script's own
// branch of the same (or, for the upgrade notice, a neighbouring) message tag. Each begins
// with a command that leaves the script alone from its first added branch on, so running an
// expression again adds nothing.
const char *HAPatchCheckInsertion();
const char *HAUpgradeNoticeInsertion();

// Reads the stream to its end into one buffer allocated here, which the caller frees; *out must
// be null. The data's length plus its terminating NUL (at least 1), or 0 with nothing stored.
[[nodiscard]] std::size_t ReadAllFromStream(FILE *stream, char **out);

// Asks the partner node to set its KPTI mitigation to enabled and waits for its answer: 1
// when the partner confirmed, 0 otherwise.
[[nodiscard]] int SetRemoteKPTI(bool enabled);

// The first word a tool prints, at most size - 1 characters. False when the tool cannot be
// started or prints no word.
[[nodiscard]] bool HAReadToolWord(const char *tool, const char *option, std::size_t size,
                                  std::string *word);
// The first line a tool prints: without one line feed at its end (and a carriage return
// before it), since the value is used as a word on a command line; cut to size - 1 bytes.
// False when the tool cannot be started or prints no line.
[[nodiscard]] bool HAReadToolLine(const char *tool, const char *option, std::size_t size,
                                  std::string *line);

// Runs a tool as an argument vector, its failure reported by the caller in its own words: 0
// when it exits with 0; -1 when it exits otherwise, is killed or cannot be started.
[[nodiscard]] int HARunTool(const std::vector<std::string> &argv);

#endif
