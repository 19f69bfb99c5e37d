#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/base/firmware_writer.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"
#include "updater/boot/boot_steps.h"
#include "updater/updater.h"

namespace {

constexpr char kStepName[] = "KELORedBootUpdCheckAndApply";
constexpr char kScript[] = "uboot_do_upd.sh";
constexpr char kShell[] = "/bin/sh";
constexpr char kGroupFlag[] = "-g";

}  // namespace

int UPDTRunBootLoaderScript() {
    if (access(kScript, F_OK) != 0) {
        UPDT_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", kStepName, __LINE__, kScript);
        return 0;
    }
    std::vector<std::string> argv = {kShell, kScript};
    if (UPDTGroupUpdate) {
        argv.emplace_back(kGroupFlag);
    }
    const std::string command = UPDTCommandText(argv);
    // The script may write the boot loader: it runs to its end whatever happens to the run.
    int status = UPDTRunFirmwareWriter(argv);
    if (status < 0) {
        UPDT_LOG_ERR("%s(%d):Execute %s Error", kStepName, __LINE__, command.c_str());
        UPDT_LOG_ERR("fail to check if the uboot update is needed");
        return -1;
    }
    // The script decides by itself whether the boot loader needs an update; whatever it
    // reports, the update goes on.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        UPDT_LOG_ERR("%s(%d): %s exited with status %d, ignored", kStepName, __LINE__,
                     command.c_str(), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        UPDT_LOG_ERR("%s(%d): %s ended by signal %d, ignored", kStepName, __LINE__, command.c_str(),
                     WTERMSIG(status));
    }
    return 0;
}
