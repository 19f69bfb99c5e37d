/*
 * Platform core library: the appliance's shared system library.
 *
 * Every operation reports a failure through its result and through the calling thread's
 * error state (code, source file, line). The header is plain C so that the appliance's C
 * programs can link the library.
 */
#ifndef KELO_CORE_H
#define KELO_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error state and log append ---------------------------------------------------- */

/* Error codes: 16-bit values with a zero low byte, printed with "0x%04X". */
#define ERR_NONE 0x0000
#define ERR_BUFFER_TOO_SMALL 0x0100 /* value longer than the caller's buffer */
#define ERR_OUT_OF_MEMORY 0x0200
#define ERR_LOCK_TIMEOUT 0x0400
#define ERR_UNLOCK_FAILED 0x0500
#define ERR_NOT_EXIST 0x0700
#define ERR_NOT_DIRECTORY 0x0800
#define ERR_OPEN_FAILED 0x0900
#define ERR_READ_FAILED 0x0a00
#define ERR_WRITE_FAILED 0x0b00
#define ERR_BAD_PARAMETERS 0x0d00
#define ERR_KEY_NOT_FOUND 0x2000
#define ERR_STAT_FAILED 0x2700
#define ERR_RENAME_FAILED 0x2800
#define ERR_EXEC_FAILED 0x2a00
#define ERR_MKDIR_FAILED 0x3c00
#define ERR_JSON_CONTENT 0x4000
#define ERR_UNICODE 0x8000
#define ERR_SYSCALL_FAILED 0x8100
#define ERR_VOLINFO_LIST 0x8300
#define ERR_FORK_FAILED 0x9700
#define ERR_PATH_COMPONENT 0xa100
#define ERR_OUTPUT_TOO_SMALL 0xbf00
#define ERR_NOT_PIPE_STREAM 0xe300
#define ERR_VOLTAB 0xf100

/* Stores the failure in the calling thread's error state. */
void TLIBCErrSet(int code, const char *file, int line);
/* The most recent failure on this thread: code, source file name, source line. */
int TLIBCErrGet(void);
const char *TLIBCErrGetFile(void);
int TLIBCErrGetLine(void);

/* Appends message and a newline to path, synchronised to disk. 0 or -1. */
int TLIBCErrorLogSet(const char *path, const char *message);

#ifdef __cplusplus
}
#endif

#endif /* KELO_CORE_H */
