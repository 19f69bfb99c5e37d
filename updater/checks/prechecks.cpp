// The precheck run: before the upgrade service offers this release, decide whether the user may
// go ahead and leave the verdict, in the user's language, in the verdict file.
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/checks/prechecks.h"
#include "updater/updater.h"

namespace {

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using UniqueText = std::unique_ptr<char, FreeDeleter>;

bool IsRegularFile(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int RunPreUpdateChecks() {
    using namespace prechecks;
    // The passive node of a pair leaves every decision, and the verdict of the last one, to
    // the active node.
    if (TLIBCHAIsRunning() && !TLIBCHAIsActiveNode()) {
        return kPassed;
    }
    // dirname may write into its argument: each use gets a copy of its own.
    UniqueText textsCopy(strdup(UPDTProgramPath));
    UniqueText releaseCopy(strdup(UPDTProgramPath));
    if (!textsCopy || !releaseCopy) {
        UPDT_LOG_ERR("Failed to strdup, err=%m");
        return kRefused;
    }
    char stringsPath[kStringsPathSize];
    snprintf(stringsPath, sizeof stringsPath, "%s/texts/%s/strings", dirname(textsCopy.get()),
             UPDTLanguage);
    // A verdict of an earlier run must not stand for this one, whatever this one decides.
    unlink(kCustomizedReasonFile);
    if (!IsRegularFile(stringsPath)) {
        TLIBCErrSet(ERR_NOT_EXIST, __FILE_NAME__, __LINE__);
        UPDT_LOG_ERR("Failed to get strings! %s[0x%04X %s:%d]", stringsPath, UPDT_ERR_STATE);
        return kRefused;
    }
    const Texts texts(stringsPath);
    if (int hard = RunHardChecks(texts); hard != kPassed) {
        return hard;
    }
    return RunSoftChecks(texts, dirname(releaseCopy.get()));
}
