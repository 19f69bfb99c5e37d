/*
 * Works out the state of one cluster node. HANodeState first makes sure the cluster runs, then
 * turns the node selector into a configured host name, looks up that name's status flags and has
 * NodeStateFromFlags reduce them to a single state. The local and remote selectors are resolved by
 * comparing this host's own name with both configured names.
 */
#include <cstring>

#include "ha/ha_internal.h"

using kelo::ha::kHostNameSize;

namespace kelo::ha {

// A failure outweighs everything; UNCLEAN alone does not make an offline node's state less
// clear.
int NodeStateFromFlags(int flags) {
    if ((flags & HA_NODE_FLAG_ONFAIL) != 0) {
        return HA_NODE_STATE_FAILED;
    }
    // OFFLINE alone and OFFLINE with UNCLEAN both pass this test; OFFLINE with STANDBY does not
    // and becomes OFFLINE_OTHER below.
    if ((flags & ~HA_NODE_FLAG_UNCLEAN) == HA_NODE_FLAG_OFFLINE) {
        return HA_NODE_STATE_OFFLINE;
    }
    if ((flags & HA_NODE_FLAG_OFFLINE) != 0) {
        return HA_NODE_STATE_OFFLINE_OTHER;
    }
    if ((flags & HA_NODE_FLAG_ONLINE) != 0) {
        // The comparison is exact, so here UNCLEAN does count: ONLINE with UNCLEAN gives
        // ONLINE_OTHER.
        return flags == HA_NODE_FLAG_ONLINE ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_ONLINE_OTHER;
    }
    return HA_NODE_STATE_UNKNOWN;
}

}  // namespace kelo::ha

extern "C" int HANodeState(int node) {
    if (node == 0) {
        return HA_NODE_STATE_UNKNOWN;
    }
    if (TLIBCHAIsRunning() != 1 || HAClusterProcessesAlive() == 0) {
        return node == HA_NODE_LOCAL || node == HA_NODE_HOST0 ? HA_NODE_STATE_NOT_RUNNING
                                                              : HA_NODE_STATE_NO_NODE;
    }
    char local[kHostNameSize] = {};
    if (HALocalHostName(local) < 1) {
        HA_LOG_ERR("Failed to get host name");
        local[0] = '\0';
    }
    char host0[kHostNameSize] = {};
    char host1[kHostNameSize] = {};
    // The results are not checked: a name that stays empty ends as NO_NODE below.
    HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0);
    HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1);

    const char *name;
    switch (node) {
        case HA_NODE_LOCAL:
        case HA_NODE_REMOTE:
            if (std::strcmp(host0, local) == 0) {
                name = node == HA_NODE_LOCAL ? host0 : host1;
            } else if (std::strcmp(host1, local) == 0) {
                name = node == HA_NODE_LOCAL ? host1 : host0;
            } else {
                HA_LOG_INFO("Failed to check node %d", node);
                return HA_NODE_STATE_UNKNOWN;
            }
            break;
        case HA_NODE_HOST0:
            name = host0;
            break;
        case HA_NODE_HOST1:
            name = host1;
            break;
        default:
            return HA_NODE_STATE_UNKNOWN;
    }
    if (name[0] == '\0') {
        return HA_NODE_STATE_NO_NODE;
    }
    int flags = HANodeStatusFlags(name);
    HA_LOG_INFO("node:%d. crmst:0x%x", node, flags);
    return kelo::ha::NodeStateFromFlags(flags);
}
