// Internal to the high-availability library: its log lines, the configuration's key table,
// the files of the cluster software it reads and the readers of their text.
#ifndef KELO_HA_INTERNAL_H
#define KELO_HA_INTERNAL_H

#include <syslog.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "core/core.h"
#include "ha/ha.h"

// Every log line of the library: "[HA-<level>] <source file>:<line>: <text>".
#define HA_LOG(priority, level, format, ...)                             \
    syslog((priority), "[HA-%s] %s:%d: " format, (level), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define HA_LOG_ERR(format, ...) HA_LOG(LOG_ERR, "ERROR", format __VA_OPT__(, ) __VA_ARGS__)
#define HA_LOG_INFO(format, ...) HA_LOG(LOG_INFO, "INFO", format __VA_OPT__(, ) __VA_ARGS__)

namespace kelo::ha {

// The persistent configuration, and the run-time cache other users of the library share. The
// cache is in "/tmp", so it answers only as root's own regular file (see ha_conf_get.cpp).
inline constexpr char kConfPath[] = "/usr/kelo/etc/packages/DualNode/ha.conf";
inline constexpr char kConfCachePath[] = "/tmp/.ha.conf";
inline constexpr char kConfSeparator[] = "=";

inline constexpr char kNodeStatusPath[] = "/tmp/ha/ha_node_status";
inline constexpr char kCorosyncPidFile[] = "/var/run/corosync.pid";
inline constexpr char kPacemakerPidFile[] = "/var/run/pacemaker.pid";

// Buffers of the queries.
inline constexpr int kHostNameSize = HA_HOSTNAME_SIZE;
inline constexpr std::size_t kKeyNameSize = 32;
inline constexpr std::size_t kValueSize = 1024;

// Entries 0 to 29 are whole key names, 30 to 40 prefixes of indexed keys.
inline constexpr std::array<std::string_view, 41> kConfKeys = {
    "drbd_if",
    "drbd_if_origin",
    "drbd_ip0",
    "drbd_ip1",
    "drbd_netmask",
    "drbd_bond_mode_origin",
    "drbd_mtu_origin",
    "host0",
    "host1",
    "ip0",
    "ip1",
    "ping_serv_ip",
    "corosync_key",
    "ha_sn",
    "ha_sn_custom",
    "ha_model",
    "ha_unique",
    "ha_hostname",
    "ha_if_main",
    "ha_gateway",
    "begin_time",
    "is_hybrid",
    "model_group",
    "model0",
    "model1",
    "maxdisks0",
    "maxdisks1",
    "sn0",
    "sn1",
    "lan_num",
    "ha_if",
    "ha_ip",
    "ha_netmask",
    "ha_if_enabled",
    "ha_bond_if",
    "ha_bond_ip",
    "ha_bond_netmask",
    "ha_bond_if_enabled",
    "ha_mac_",
    "mac0_",
    "mac1_",
};
inline constexpr int kFirstIndexedKey = HA_CONF_HA_IF;
inline constexpr int kLastIndex = 11;
static_assert(kConfKeys[HA_CONF_HOST0] == "host0" && kConfKeys[HA_CONF_HA_SN] == "ha_sn" &&
              kConfKeys[HA_CONF_COROSYNC_KEY] == "corosync_key" &&
              kConfKeys[HA_CONF_HA_IF] == "ha_if" && kConfKeys[HA_CONF_MAC1] == "mac1_");

// ---- Readers of the text, apart from the fixed paths ---------------------------------------
// The queries open their fixed files and hand the streams to these, so that the fuzz targets
// can feed them any text.

// The HA_NODE_FLAG_* of the named node in a node-status file; 0 when it is not listed.
[[nodiscard]] int NodeStatusFlagsFrom(FILE *file, const char *name);
// The HA_NODE_STATE_* of a listed node with these flags.
[[nodiscard]] int NodeStateFromFlags(int flags);
// The HA_PAIR_* of a running pair whose hosts are in these HA_NODE_STATE_*.
[[nodiscard]] int PairStateFromNodes(int host0, int host1);
// The value of key in a configuration file (or the cache) into value, zeroed by the caller:
// true when the key is there with a value that fits.
[[nodiscard]] bool ConfValueFrom(FILE *file, const char *key, char (&value)[kValueSize]);
// The first line of a host-name override file into out (kHostNameSize bytes): true when it
// names a host, false with out untouched when it does not.
[[nodiscard]] bool HostNameFromOverride(FILE *file, char *out);
// The text of a serial-number source into out (size bytes, at least 1) as HAGetSerialNumber
// hands it over: whole, or all zero bytes with ERR_BAD_PARAMETERS when it does not fit.
void CopySerial(const char *text, char *out, int size);

}  // namespace kelo::ha

#endif
