// Internal to the core library: what the device and configuration flags, the serial-number
// readers and the GlusterFS role functions share.
#ifndef KELO_CORE_FLAGS_INTERNAL_H
#define KELO_CORE_FLAGS_INTERNAL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/core.h"
#include "core/core_support.h"
#include "core/owners.h"

namespace kelo::flags {

// Factory defaults of the model: what the hardware supports.
inline constexpr char kDefaultsConf[] = "/etc.defaults/keloinfo.conf";
// The live configuration: what is switched on.
inline constexpr char kLiveConf[] = "/etc/keloinfo.conf";
inline constexpr char kYes[] = "yes";

// A marker under "/tmp" counts as present whatever its type. Nothing follows a symbolic link
// there: a link left in a world-writable directory neither counts as absent nor redirects the
// marker that root creates next.
inline bool MarkerExists(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

// Creates a marker that other programs read instead of the configuration; a failure is
// logged (naming the calling source line) and the flag's value stands.
#define KELO_FLAGS_CREATE_MARKER(path)                                                    \
    do {                                                                                  \
        if (TLIBCFileTouch(path) != 0) {                                                  \
            syslog(LOG_ERR, "%s:%d Failed to touch '%s'", __FILE_NAME__, __LINE__, path); \
        }                                                                                 \
    } while (0)

// The GlusterFS management configuration and its keys.
inline constexpr char kGlusterConf[] = "/var/packages/GlusterfsMgmt/etc/kelogluster.conf";
inline constexpr char kGlusterRoleKey[] = "role";
inline constexpr char kGlusterIdKey[] = "gluster_id";
inline constexpr char kGlusterJoinKey[] = "join_ovx_cms";
inline constexpr int kGlusterIdSize = 64;

}  // namespace kelo::flags

#endif
