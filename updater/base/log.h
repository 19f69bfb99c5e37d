// Diagnostics of the updater: syslog at error level (unless said otherwise) with the
// emitting source file and line in front of every message.
#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <syslog.h>

#define UPDT_SYSLOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define UPDT_LOG_ERR(fmt, ...) UPDT_SYSLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// The error state of the core library in its fixed printed form, for "[0x%04X %s:%d]".
#define UPDT_ERR_STATE TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine()

#endif
