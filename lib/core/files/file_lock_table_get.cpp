// The per-thread lock table. Every lock operation reaches the table through
// TLIBCFileLockTableGet, so any program that uses the locks links this file and with it the
// fork handler registered below, even from the static library.
#include <pthread.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>

#include "core/core.h"

namespace {

#define KELO_LOCK_FILE(name) TLIB_FILE_LOCK_DIR "/" name

// Constant-initialised, so every thread starts from this template with nothing held.
thread_local TLIBFileLockEntry g_lockTable[TLIB_FILE_LOCK_COUNT + 1] = {
    {nullptr, KELO_LOCK_FILE("lock_keloinfo"), TLIB_FILE_LOCK_KELOINFO, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_pw"), TLIB_FILE_LOCK_PW, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_gr"), TLIB_FILE_LOCK_GR, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_rc"), TLIB_FILE_LOCK_RC, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_host"), TLIB_FILE_LOCK_HOST, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_smb"), TLIB_FILE_LOCK_SMB, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_exports"), TLIB_FILE_LOCK_EXPORTS, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_nw"), TLIB_FILE_LOCK_NW, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_apple"), TLIB_FILE_LOCK_APPLE, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_snmp"), TLIB_FILE_LOCK_SNMP, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_win"), TLIB_FILE_LOCK_WIN, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_tapebkp"), TLIB_FILE_LOCK_TAPEBKP, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_connect"), TLIB_FILE_LOCK_CONNECT, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_usbidmap"), TLIB_FILE_LOCK_USBIDMAP, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_duseruid"), TLIB_FILE_LOCK_DUSERUID, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_dusergid"), TLIB_FILE_LOCK_DUSERGID, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_fstab"), TLIB_FILE_LOCK_FSTAB, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_hotswap"), TLIB_FILE_LOCK_HOTSWAP, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_space"), TLIB_FILE_LOCK_SPACE, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_ttys1"), TLIB_FILE_LOCK_TTYS1, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_srvmgr"), TLIB_FILE_LOCK_SRVMGR, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_kelomount"), TLIB_FILE_LOCK_KELOMOUNT, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_lunbkptask"), TLIB_FILE_LOCK_LUNBKPTASK, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_lunbkp_env"), TLIB_FILE_LOCK_LUNBKP_ENV, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_pkg"), TLIB_FILE_LOCK_PKG, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_ftp_currlog"), TLIB_FILE_LOCK_FTP_CURRLOG, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_sshd_refernce"), TLIB_FILE_LOCK_SSHD_REFERNCE, 0, 0},
    {nullptr, KELO_LOCK_FILE("lock_sftp_currlog"), TLIB_FILE_LOCK_SFTP_CURRLOG, 0, 0},
    {nullptr, "", 0, 0, 0},
};

#undef KELO_LOCK_FILE

// A forked child starts with a copy of the forking thread's table, but the locks belong to
// the open file descriptions, which the parent keeps: the child holds nothing. Its copies of
// the streams are closed (the parent's descriptors keep the locks alive) and its counts reset,
// so an unlock in the child can neither release nor miscount the parent's locks.
void ResetInChild() {
    for (int i = 0; i < TLIB_FILE_LOCK_COUNT; ++i) {
        TLIBFileLockEntry &entry = g_lockTable[i];
        if (entry.stream != nullptr) {
            fclose(entry.stream);
            entry.stream = nullptr;
        }
        entry.count = 0;
        entry.held = 0;
    }
}

int RegisterForkHandler() {
    int rc = pthread_atfork(nullptr, nullptr, ResetInChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", __FILE_NAME__, __LINE__);
    }
    return rc;
}

[[maybe_unused]] const int g_forkHandlerRegistered = RegisterForkHandler();

}  // namespace

extern "C" TLIBFileLockEntry *TLIBCFileLockTableGet(void) {
    return g_lockTable;
}
