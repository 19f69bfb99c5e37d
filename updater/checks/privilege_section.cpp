#include "updater/checks/privilege_section.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/base/log.h"

namespace {

constexpr int kAuthInfo = LOG_AUTHPRIV | LOG_INFO;
constexpr int kAuthError = LOG_AUTHPRIV | LOG_ERR;
constexpr int kUnchanged = -1;

// One change of the effective group ("resgid") or user ("resuid") id, logged either way:
// true when it took.
bool SetEffective(bool group, unsigned id) {
    const char *which = group ? "resgid" : "resuid";
    int rc = group ? setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1))
                   : setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1));
    int shown = static_cast<int>(id);
    if (rc == 0) {
        UPDT_SYSLOG(kAuthInfo, "WARNING: set%s(%d, %d, %d)", which, kUnchanged, shown, kUnchanged);
        return true;
    }
    int err = errno;
    UPDT_SYSLOG(kAuthError, "ERROR: set%s(%d, %d, %d) [%s]", which, kUnchanged, shown, kUnchanged,
                strerror(err));
    return false;
}

void Enter() {
    // The group goes first: once the user id is no longer root, the group could not follow.
    if (getegid() != 0 && !SetEffective(true, 0)) {
        UPDT_SYSLOG(kAuthError, "ERROR: ENTERCriticalSection");
        errno = EPERM;
        return;
    }
    if (geteuid() != 0 && !SetEffective(false, 0)) {
        UPDT_SYSLOG(kAuthError, "ERROR: ENTERCriticalSection");
        errno = EPERM;
        return;
    }
    errno = 0;
}

void Leave(uid_t savedUid, gid_t savedGid) {
    bool userChanged = geteuid() != savedUid;
    bool groupChanged = getegid() != savedGid;
    // Only root may set the group back, so the user id returns last.
    bool ok = true;
    if (userChanged) {
        ok = SetEffective(false, 0) && (!groupChanged || SetEffective(true, savedGid)) &&
             SetEffective(false, savedUid);
    } else if (groupChanged) {
        ok = SetEffective(true, savedGid);
    }
    if (!ok) {
        UPDT_SYSLOG(kAuthError, "ERROR: LEAVECriticalSection");
        errno = EPERM;
        return;
    }
    errno = 0;
}

}  // namespace

int PrivilegeCriticalSection(int (*test)()) {
    uid_t savedUid = geteuid();
    gid_t savedGid = getegid();
    Enter();
    int result = test();
    Leave(savedUid, savedGid);
    return result;
}
