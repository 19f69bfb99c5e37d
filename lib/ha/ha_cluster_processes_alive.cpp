#include "ha/ha_internal.h"

extern "C" int HAClusterProcessesAlive(void) {
    int corosync = TLIBCProcAliveByPidFile(kelo::ha::kCorosyncPidFile);
    int pacemaker = TLIBCProcAliveByPidFile(kelo::ha::kPacemakerPidFile);
    // One without the other is a cluster in trouble, not merely a stopped one.
    if (corosync != pacemaker) {
        HA_LOG_ERR("ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    }
    return corosync == 1 && pacemaker == 1 ? 1 : 0;
}
