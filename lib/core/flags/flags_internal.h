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
#include "core/owners.h"

// The pair's serial numbers come from the high-availability library, which is built on this
// one: the core library declares the one function it calls instead of including that
// library's header. lib/ha defines it with the same C signature (its source includes both
// declarations, so a mismatch does not compile), and its CMake file adds it to the link
// interface of kelocore, so every program that links kelocore links it too.
extern "C" int HAGetSerialNumber(int kind, char *out, int size);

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

// A serial-number source: up to 35 bytes, one trailing line break removed.
inline constexpr std::size_t kSerialReadSize = 35;
inline constexpr std::size_t kSerialTextSize = kSerialReadSize + 1;

enum class SerialRead { Ok, OpenFailed, ReadFailed };

// Reads the source into text (kSerialTextSize bytes, zeroed here) as a zero-terminated string.
[[nodiscard]] inline SerialRead ReadSerialSource(const char *path, char *text) {
    std::memset(text, 0, kSerialTextSize);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return SerialRead::OpenFailed;
    }
    std::size_t total = 0;
    while (total < kSerialReadSize) {
        ssize_t n = read(fd.get(), text + total, kSerialReadSize - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return SerialRead::ReadFailed;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        text[length - 1] = '\0';
    }
    return SerialRead::Ok;
}

// The GlusterFS management configuration and its keys.
inline constexpr char kGlusterConf[] = "/var/packages/GlusterfsMgmt/etc/kelogluster.conf";
inline constexpr char kGlusterRoleKey[] = "role";
inline constexpr char kGlusterIdKey[] = "gluster_id";
inline constexpr char kGlusterJoinKey[] = "join_ovx_cms";
inline constexpr int kGlusterIdSize = 64;

}  // namespace kelo::flags

#endif
