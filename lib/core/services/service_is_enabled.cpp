/*
 * Counts a paused service as enabled, just like one that starts automatically; a run state that
 * cannot be read gives 0.
 */
#include "core/services/service_cfg_internal.h"

extern "C" int TLIBCServiceIsEnabled(const char *service) {
    if (service == nullptr) {
        KELO_SERVICE_INVALID_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    int state = 0;
    if (TLIBCServiceCfgRunkeyGet(service, &state) != 0) {
        return 0;
    }
    return state == TLIB_SERVICE_RUN_AUTO_START || state == TLIB_SERVICE_RUN_PAUSE ? 1 : 0;
}
