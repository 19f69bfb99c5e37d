/*
 * Reduces the states of the two configured hosts to one state for the pair, after checking that
 * the cluster runs at all.
 */
#include "ha/ha_internal.h"

namespace kelo::ha {

int PairStateFromNodes(int a, int b) {
    // The order of the rules decides between overlapping combinations.
    if (a == HA_NODE_STATE_NOT_RUNNING || b == HA_NODE_STATE_NOT_RUNNING) {
        return HA_PAIR_NOT_RUNNING;
    }
    if (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_ONLINE) {
        return HA_PAIR_BOTH_ONLINE;
    }
    if (a == HA_NODE_STATE_FAILED || b == HA_NODE_STATE_FAILED) {
        return HA_PAIR_NODE_FAILED;
    }
    // A missing host makes a single node only while the other is plainly online: NO_NODE with
    // ONLINE_OTHER falls through to OTHER.
    if ((b == HA_NODE_STATE_NO_NODE && a == HA_NODE_STATE_ONLINE) ||
        (a == HA_NODE_STATE_NO_NODE && b == HA_NODE_STATE_ONLINE)) {
        return HA_PAIR_SINGLE_NODE;
    }
    return HA_PAIR_OTHER;
}

}  // namespace kelo::ha

extern "C" int HAPairState(void) {
    if (TLIBCHAIsRunning() != 1 || HAClusterProcessesAlive() == 0) {
        return HA_PAIR_NOT_RUNNING;
    }
    int a = HANodeState(HA_NODE_HOST0);
    int b = HANodeState(HA_NODE_HOST1);
    return kelo::ha::PairStateFromNodes(a, b);
}
