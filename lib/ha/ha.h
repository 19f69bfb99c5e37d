/*
 * High-availability library: the client side of the appliance's two-node cluster. These are
 * the queries of the pair's state and serial number, with what they rest on: the cluster
 * configuration and its run-time cache, the local host name, the cluster processes and the
 * node-status file kept by the cluster software. Plain C, like the core library's header.
 */
#ifndef KELO_HA_H
#define KELO_HA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of the cluster configuration ("ha.conf"), addressed by number. HA_CONF_HA_IF and the
 * keys after it are prefixes that take an index 0 to 11. */
enum HAConfKey {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_DRBD_IF_ORIGIN = 1,
    HA_CONF_DRBD_IP0 = 2,
    HA_CONF_DRBD_IP1 = 3,
    HA_CONF_DRBD_NETMASK = 4,
    HA_CONF_DRBD_BOND_MODE_ORIGIN = 5,
    HA_CONF_DRBD_MTU_ORIGIN = 6,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_IP0 = 9,
    HA_CONF_IP1 = 10,
    HA_CONF_PING_SERV_IP = 11,
    HA_CONF_COROSYNC_KEY = 12, /* never cached */
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_SN_CUSTOM = 14,
    HA_CONF_HA_MODEL = 15,
    HA_CONF_HA_UNIQUE = 16,
    HA_CONF_HA_HOSTNAME = 17,
    HA_CONF_HA_IF_MAIN = 18,
    HA_CONF_HA_GATEWAY = 19,
    HA_CONF_BEGIN_TIME = 20,
    HA_CONF_IS_HYBRID = 21,
    HA_CONF_MODEL_GROUP = 22,
    HA_CONF_MODEL0 = 23,
    HA_CONF_MODEL1 = 24,
    HA_CONF_MAXDISKS0 = 25,
    HA_CONF_MAXDISKS1 = 26,
    HA_CONF_SN0 = 27,
    HA_CONF_SN1 = 28,
    HA_CONF_LAN_NUM = 29,
    HA_CONF_HA_IF = 30, /* indexed keys from here on */
    HA_CONF_HA_IP = 31,
    HA_CONF_HA_NETMASK = 32,
    HA_CONF_HA_IF_ENABLED = 33,
    HA_CONF_HA_BOND_IF = 34,
    HA_CONF_HA_BOND_IP = 35,
    HA_CONF_HA_BOND_NETMASK = 36,
    HA_CONF_HA_BOND_IF_ENABLED = 37,
    HA_CONF_HA_MAC = 38,
    HA_CONF_MAC0 = 39,
    HA_CONF_MAC1 = 40,
    /* Aliases naming a key of this node (local) or of its partner (remote). */
    HA_CONF_LOCAL_HOST = 41,
    HA_CONF_REMOTE_HOST = 42,
    HA_CONF_LOCAL_IP = 43,
    HA_CONF_REMOTE_IP = 44,
    HA_CONF_LOCAL_MODEL = 45,
    HA_CONF_REMOTE_MODEL = 46,
    HA_CONF_LOCAL_SN = 47,
    HA_CONF_REMOTE_SN = 48
};

/* HANodeState nodes. */
#define HA_NODE_LOCAL 1  /* the configured host whose name is the local host name */
#define HA_NODE_REMOTE 2 /* the other configured host */
#define HA_NODE_HOST0 3
#define HA_NODE_HOST1 4

/* HANodeState results. */
#define HA_NODE_STATE_UNKNOWN 0
#define HA_NODE_STATE_NOT_RUNNING 1   /* asked for node 1 or 3 */
#define HA_NODE_STATE_NO_NODE 2       /* not running (node 2 or 4), or a host without name */
#define HA_NODE_STATE_ONLINE 3        /* online and nothing else */
#define HA_NODE_STATE_ONLINE_OTHER 4  /* online with another word */
#define HA_NODE_STATE_OFFLINE_OTHER 5 /* offline with a word other than UNCLEAN */
#define HA_NODE_STATE_OFFLINE 6       /* offline, alone or with UNCLEAN only */
#define HA_NODE_STATE_FAILED 7        /* ONFAIL */

/* HAPairState results. */
#define HA_PAIR_BOTH_ONLINE 1
#define HA_PAIR_OTHER 2
#define HA_PAIR_NODE_FAILED 3
#define HA_PAIR_NOT_RUNNING 4
#define HA_PAIR_SINGLE_NODE 5

/* State words of the node-status file, as flags. */
#define HA_NODE_FLAG_UNCLEAN 0x02
#define HA_NODE_FLAG_ONLINE 0x04
#define HA_NODE_FLAG_OFFLINE 0x08
#define HA_NODE_FLAG_STANDBY 0x10
#define HA_NODE_FLAG_ONFAIL 0x20
#define HA_NODE_FLAG_PENDING 0x40

/* Size of a host-name buffer. */
#define HA_HOSTNAME_SIZE 64

/* 1 when the pair has a passive server, 0 when it has none, -1 when its state is not clear. */
int HAHasPassiveServer(void);
/* An HA_PAIR_* code. */
int HAPairState(void);
/* The HA_NODE_STATE_* of node (HA_NODE_*). */
int HANodeState(int node);
/* 1 when corosync and pacemaker both run, else 0. */
int HAClusterProcessesAlive(void);
/* The HA_NODE_FLAG_* of the named node in the node-status file; 0 when it is not listed. */
int HANodeStatusFlags(const char *name);
/* The local host name into out (HA_HOSTNAME_SIZE bytes): 1 when a name was stored, 0 when it
 * is empty, -1 on failure (with the error state). */
int HALocalHostName(char *out);
/* The value of key (with index for the indexed keys) cut to size - 1 characters: 0, or -1. */
int HAConfGet(int key, int index, char *out, int size);
/* The pair's serial number (kind 0) or custom serial number (any other kind), from the
 * configuration or else from the kernel: 0, also when it does not fit (out then holds size
 * zero bytes, ERR_BAD_PARAMETERS); -1 on failure. */
int HAGetSerialNumber(int kind, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif /* KELO_HA_H */
