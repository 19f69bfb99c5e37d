#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/core_support.h"
#include "core/owners.h"
#include "ha/ha_internal.h"

namespace {

using kelo::ha::kHostNameSize;

// Names the cluster software keeps while it has renamed the host: the first while it runs,
// the second across reboots.
constexpr char kOverride[] = "/tmp/.ha.hostname.original";
constexpr char kKeptOverride[] = "/var/lib/ha/ha.hostname.original";
constexpr int kHostLockSeconds = 5;

// The system's host name up to its first dot, read under the shared host lock: 1, 0 for an
// empty name, -1 with the error state.
int SystemHostName(char *out) {
    if (TLIBCFileLock(TLIB_FILE_LOCK_HOST | LOCK_SH | LOCK_NB, kHostLockSeconds) != 0) {
        KELO_ERR_SET(ERR_LOCK_TIMEOUT);
        return -1;
    }
    int result;
    char name[kHostNameSize] = {};
    // A name that fills the buffer without its terminating zero was cut.
    if (gethostname(name, sizeof name) != 0 || name[sizeof name - 1] != '\0') {
        KELO_ERR_SET(ERR_SYSCALL_FAILED);
        result = -1;
    } else {
        if (char *dot = std::strchr(name, '.')) {
            *dot = '\0';
        }
        snprintf(out, kHostNameSize, "%s", name);
        result = name[0] != '\0' ? 1 : 0;
    }
    TLIBCFileUnlock(TLIB_FILE_LOCK_HOST);
    return result;
}

}  // namespace

namespace kelo::ha {

bool HostNameFromOverride(FILE *file, char *out) {
    // The first line as it is: a line break read with it stays part of the name. A line with
    // nothing before its break is empty.
    char line[kHostNameSize] = {};
    if (fgets(line, sizeof line, file) != nullptr && line[0] != '\0' && line[0] != '\n') {
        snprintf(out, kHostNameSize, "%s", line);
        return true;
    }
    return false;
}

}  // namespace kelo::ha

extern "C" int HALocalHostName(char *out) {
    if (out == nullptr) {
        HA_LOG_ERR("Bad parameter.");
        return -1;
    }
    kelo::UniqueFile file(fopen(kOverride, "re"));
    if (!file) {
        file.reset(fopen(kKeptOverride, "re"));
    }
    if (file && kelo::ha::HostNameFromOverride(file.get(), out)) {
        return 1;
    }
    int result = SystemHostName(out);
    if (result != 1) {
        HA_LOG_ERR("Failed to get hostname.[0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(),
                   TLIBCErrGetLine());
    }
    return result;
}
