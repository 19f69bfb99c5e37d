// The reset of the services' upgrade reason after a failed update on the one build that
// leaves it behind.
#include <cstring>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/driver/post_actions.h"

namespace {

// Compares the installed build number with one fixed value and, on a match, walks the enumerated
// services, taking one entry out of a package's custom list and writing the list back. A failure
// before the walk ends the run, while one inside it costs only that service.
constexpr char kVersionPath[] = "/etc.defaults/VERSION";
constexpr char kBuildKey[] = "buildnumber";
constexpr int kBuildSize = 16;
constexpr char kResetBuild[] = "7135";
constexpr int kListCapacity = 1024;

}  // namespace

void UPDTResetServiceReason() {
    char build[kBuildSize] = {};
    if (TLIBCFileGetKeyValue(kVersionPath, kBuildKey, build, sizeof build, 0) < 0) {
        UPDT_LOG_ERR("Failed to get build number [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    // The whole text has to match, so a build such as "71350" also ends here.
    if (strcmp(build, kResetBuild) != 0) {
        UPDT_LOG_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    UPDT_LOG_ERR("Start reset reason for v.%s ", build);

    kelo::UniqueSzList services(TLIBCSzListAlloc(kListCapacity));
    // Allocated only once the first list exists, so the single null test below covers both
    // allocations.
    kelo::UniqueSzList reasons(services ? TLIBCSzListAlloc(kListCapacity) : nullptr);
    if (!reasons) {
        UPDT_LOG_ERR("Failed to alloc list [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    if (TLIBCServiceEnum(services.address()) != 0) {
        UPDT_LOG_ERR("Failed to enum service [0x%04X %s:%d]", UPDT_ERR_STATE);
        return;
    }
    for (int i = 0; i < services->count; ++i) {
        const char *service = TLIBCSzListGet(services.get(), i);
        if (service == nullptr || service[0] == '\0' || TLIBCServiceIsPackage(service) != 1) {
            continue;
        }
        // One list serves all passes, so it is emptied first to keep a previous service's entries
        // out of this one's.
        TLIBCSzListClear(reasons.get());
        if (TLIBCServiceCfgConfigInfoGet(service, TLIB_SERVICE_INFO_CUSTOM, reasons.address()) !=
            0) {
            UPDT_LOG_ERR("Failed to get info of %s [0x%04X %s:%d]", service, UPDT_ERR_STATE);
            continue;
        }
        int index = TLIBCSzListFind(reasons.get(), kUpgradeReason);
        if (index < 0) {
            continue;
        }
        // The shortened list is written back only if the removal succeeded.
        if (TLIBCSzListRemove(reasons.get(), index) == nullptr ||
            TLIBCServiceCfgConfigInfoSet(service, TLIB_SERVICE_INFO_CUSTOM, reasons.get()) != 0) {
            UPDT_LOG_ERR("Failed to reset %s [0x%04X %s:%d]", service, UPDT_ERR_STATE);
        }
    }
}
