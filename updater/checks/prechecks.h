// What the precheck run's parts share: the verdict file, the user's texts and the two phases.
#ifndef UPDATER_CHECKS_PRECHECKS_H
#define UPDATER_CHECKS_PRECHECKS_H

#include <cstddef>

#include "updater/base/version.h"

namespace prechecks {

inline constexpr char kCustomizedReasonFile[] = "/tmp/customized_reason";
inline constexpr char kKeyCanContinue[] = "can_continue";
inline constexpr char kKeyReason[] = "reason";
inline constexpr char kKeyLeadingNote[] = "leading_note";

inline constexpr int kPassed = 0;
inline constexpr int kRefused = 62;  // blocked, something to tell, or the run could not decide

inline constexpr std::size_t kStringsPathSize = 1024;
inline constexpr std::size_t kShortMessageSize = 512;
inline constexpr std::size_t kLongMessageSize = 8192;

// The user's texts: the strings file of the chosen language in the release.
class Texts {
  public:
    explicit Texts(const char *path) : path_(path) {}

    // The text of key, cut to size - 1 characters; empty (and logged) when the key is missing
    // or cannot be read.
    void Read(const char *key, char *buffer, std::size_t size) const;
    // A text that shows one value: its only "%s" replaced by value and each "%%" by "%", cut to
    // size - 1 characters. A text written otherwise (no "%s", two of them, or any other
    // conversion) is not taken as a format: it is used as it stands and the fault is logged.
    void Format(const char *key, const char *value, char *buffer, std::size_t size) const;

  private:
    const char *path_;
};

// Expands a text that shows one value, as printf would with the value as its only argument:
// the one "%s" becomes value, each "%%" a "%", cut to size - 1 characters. False, with the
// buffer untouched, when the text holds no "%s", more than one, or any other conversion.
[[nodiscard]] bool ExpandOneValue(const char *text, const char *value, char *buffer,
                                  std::size_t size);

// snprintf for the messages, whose fixed sizes cut longer texts on purpose.
void FormatCut(char *buffer, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes one key of the verdict file; a failure is logged and changes nothing else.
void SetVerdictKey(const char *key, const char *value);
// The hard checks' refusal: "can_continue" = "no" and the reason.
void WriteBlocked(const char *reason);

// The hard checks in their order: kPassed when all pass, kRefused when one blocked or the run
// could not go on.
[[nodiscard]] int RunHardChecks(const Texts &texts);
// The soft checks, with the release's directory for its version record: kPassed when there is
// nothing to tell, kRefused otherwise.
[[nodiscard]] int RunSoftChecks(const Texts &texts, const char *upgradeDir);
// Whether a read-write internal volume has room for twice the release's packages: 0 when one
// has (or there is no internal volume), -1 when none has.
[[nodiscard]] int CheckPackageSizeFullVolume(const PatchVersionInfo &patch);

}  // namespace prechecks

#endif
