/*
 * Platform core library: the appliance's shared system library.
 *
 * Every operation reports a failure through its result and through the calling thread's
 * error state (code, source file, line). The header is plain C so that the appliance's C
 * programs can link the library.
 */
#ifndef KELO_CORE_H
#define KELO_CORE_H

#include <stdint.h>           /* uint64_t */
#include <stdio.h>            /* FILE */
#include <sys/types.h>        /* pid_t, ssize_t, uid_t, gid_t, mode_t */
#include <unicode/umachine.h> /* UChar */

struct UCollator;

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

/* ---- String lists and hashes ------------------------------------------------------ */

/* Sort modes of a string list. */
#define TLIB_SZLIST_UNSORTED 0x00
#define TLIB_SZLIST_SORT_BYTES 0x01        /* byte comparison (strcmp) */
#define TLIB_SZLIST_SORT_UNICODE_CASE 0x10 /* TLIBCUnicodeUTF8StrCaseCmp */
/* TLIBCSzListOr flags: build a new list and leave the destination unchanged. */
#define TLIB_SZLIST_OR_NEW 0x1000
/* Smallest list block and the defaults of TLIBCSzHashAlloc. */
#define TLIB_SZLIST_MIN_SIZE 512
#define TLIB_SZHASH_DEFAULT_BUCKETS 31
#define TLIB_SZHASH_MIN_POOL 512

/*
 * A growable list of copied strings in one caller-owned block: the header, then the item
 * pointers growing upward, then the strings packed downward from the block's end. The last
 * byte of the block is always 0 and serves as the shared empty string: an item equal to
 * `empty` is an empty item (a gap), which searches and joins skip.
 */
typedef struct TLIBSzList {
    int size;      /* bytes of the whole block */
    int count;     /* number of items */
    int freeBytes; /* bytes not yet used */
    int sortMode;  /* TLIB_SZLIST_UNSORTED, _SORT_BYTES or _SORT_UNICODE_CASE */
    char *top;     /* lowest byte used by string storage */
    char *empty;   /* the block's last byte: the shared empty string */
    char *items[]; /* count string pointers */
} TLIBSzList;

/* One bucket of a string hash: empty (both null), live (key set) or a tombstone (key null,
 * value set). */
typedef struct TLIBSzHashSlot {
    char *key;
    char *value;
} TLIBSzHashSlot;

/* An open-addressing string-to-string hash in one caller-owned block: the header, the
 * buckets, then the pool that holds each key followed by its value. */
typedef struct TLIBSzHash {
    int poolSize;             /* bytes of the string pool */
    int poolFree;             /* bytes of the pool not yet used */
    int bucketCount;          /* number of buckets */
    int entryCount;           /* number of live keys */
    char *poolCursor;         /* next free pool byte; the pool grows upward */
    TLIBSzHashSlot buckets[]; /* bucketCount slots, followed by the pool */
} TLIBSzHash;

/* New list of max(capacity, 512) bytes; null with ERR_OUT_OF_MEMORY. */
TLIBSzList *TLIBCSzListAlloc(int capacity);
/* Releases the block; null accepted. */
void TLIBCSzListFree(TLIBSzList *list);
/* Drops every item; size and sort mode stay. */
void TLIBCSzListClear(TLIBSzList *list);
/* Moves the list into a block of twice the size, dropping removed items' strings; the old
 * block is released. Null with ERR_OUT_OF_MEMORY (the old block untouched). */
TLIBSzList *TLIBCSzListExpand(TLIBSzList *list);
/* Item at index ("" for an empty item); null with ERR_BAD_PARAMETERS when out of range. */
const char *TLIBCSzListGet(const TLIBSzList *list, int index);
/* Copies string into the list at index (its sorted position in a sorted list), filling a gap
 * past the end with empty items. May reallocate *list. The index used, or -1. */
int TLIBCSzListInsert(TLIBSzList **list, int index, const char *string);
int TLIBCSzListAppend(TLIBSzList **list, const char *string);
int TLIBCSzListPrepend(TLIBSzList **list, const char *string);
/* Removes the item and returns its string, valid until the list is expanded, cleared or
 * freed; null with ERR_BAD_PARAMETERS when the list is missing, empty or index out of range. */
const char *TLIBCSzListRemove(TLIBSzList *list, int index);
const char *TLIBCSzListRemoveHead(TLIBSzList *list);
const char *TLIBCSzListRemoveTail(TLIBSzList *list);
/* Index of the first item equal to string (bytes / ignoring case for all of Unicode), or -1.
 * Find refuses a list sorted ignoring case, CaseFind one sorted by bytes (ERR_BAD_PARAMETERS). */
int TLIBCSzListFind(const TLIBSzList *list, const char *string);
int TLIBCSzListCaseFind(const TLIBSzList *list, const char *string);
/* Joins the non-empty items with separator into buffer (zeroed first); the joined length, or
 * -1 (ERR_OUTPUT_TOO_SMALL when it does not fit in size bytes with its terminating zero). */
int TLIBCSzListDump2Str(const TLIBSzList *list, const char *separator, char *buffer, int size);
/* Sorts an unsorted list in mode (TLIB_SZLIST_SORT_BYTES or _SORT_UNICODE_CASE) and keeps it
 * sorted from then on; a list that already has a sort mode only takes the new mode. 0 or -1. */
int TLIBCSzListSort(TLIBSzList *list, int mode);
/* Removes every empty item, keeping the order of the rest; the number removed, or -1. */
int TLIBCSzListCompact(TLIBSzList *list);
/* Union of *destination and source: in place in *destination (which may be reallocated), or
 * with flags TLIB_SZLIST_OR_NEW as a new list, *destination unchanged. Null on failure. */
TLIBSzList *TLIBCSzListOr(TLIBSzList **destination, const TLIBSzList *source, int flags);

/* TLIBCSzHashAllocEx(31, max(pool, 512)). */
TLIBSzHash *TLIBCSzHashAlloc(int pool);
/* Empty hash of buckets slots and a pool of pool bytes; null on failure. */
TLIBSzHash *TLIBCSzHashAllocEx(int buckets, int pool);
/* Releases the block; null accepted. */
void TLIBCSzHashFree(TLIBSzHash *hash);
/* The value stored for key, or null. */
const char *TLIBCSzHashGetValue(const TLIBSzHash *hash, const char *key);
/* Stores a copy of key and value, replacing an existing value. May reallocate *hash. The slot
 * index used, or -1. */
int TLIBCSzHashSetValue(TLIBSzHash **hash, const char *key, const char *value);
/* Removes key; its value (still in the pool) or null when absent. */
const char *TLIBCSzHashRemoveKey(TLIBSzHash *hash, const char *key);
/* Number of keys; when list is given, appends them to *list in bucket order. -1 when the
 * hash is missing or an append fails. */
int TLIBCSzHashEnumKey(const TLIBSzHash *hash, TLIBSzList **list);

/* ---- String and Unicode utilities -------------------------------------------------- */

/* Next non-empty token of a destructive split of *cursor at any of delimiters (which are
 * overwritten with zero bytes); null when none is left. */
char *TLIBCStrSepNext(char **cursor, const char *delimiters);
/* Appends every non-empty token of string split at delimiters to *list (which may be
 * reallocated); the number of tokens appended, or -1. */
int TLIBCStrTok(const char *string, const char *delimiters, TLIBSzList **list);
/* Copies source without leading and trailing blanks (space, tab, LF, CR) and without one
 * enclosing pair of double quotes into destination, or in place when destination is null or
 * equal to source. The result's length (0 when all blank), or -1. */
int TLIBCStrTrimSpace(char *source, char *destination);
/* Compares two UTF-8 texts ignoring case for all of Unicode: -1, 0, 1, or -2 on error. */
int TLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);
/* The process's root-locale collator, opened on first use and never closed; null on failure. */
struct UCollator *TLIBCUnicodeOpenCollator(void);
/* Upper-cases the zero-terminated UTF-16 source (root locale, full mapping) into *buffer of
 * capacity code units; a too small buffer is reallocated with realloc (so it must come from
 * malloc) and stored back. The upper-cased length in code units, or -1. */
int TLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **buffer, int capacity);
/* Upper-cases UTF-8 source into destination of size bytes; a result that does not fit leaves
 * destination empty (never truncated). The result's length in bytes (size 0 only measures),
 * or -1. */
int TLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size);

/* ---- Key-value configuration files ------------------------------------------------- */

/* Line formats of TLIBCFileSetKeyValue: a printf-like text with up to two "%s" (key, then
 * value) and no other conversion but "%%". */
#define TLIB_KV_LINE_PLAIN "%s=%s\n"
#define TLIB_KV_LINE_QUOTED "%s=\"%s\"\n"
/* TLIBCFileGetKeyValue flags: later occurrences of the key overwrite the result. */
#define TLIB_KV_GET_LAST 0x01
/* TLIBCFileLineMatch flags: the pattern starts the line, or ends it (before its last line
 * break); without either it may stand anywhere. TLIB_KV_MATCH_IGNORE_CASE compares the
 * Unicode upper-cased texts. */
#define TLIB_KV_MATCH_PREFIX 0x002
#define TLIB_KV_MATCH_SUFFIX 0x004
#define TLIB_KV_MATCH_IGNORE_CASE 0x400

/* Value of key in path, trimmed of blanks and one enclosing pair of double quotes, copied with
 * its terminating zero into buffer. The bytes copied (value length + 1); 0 when the key is
 * absent or has no value (ERR_KEY_NOT_FOUND); -1 on error (ERR_BUFFER_TOO_SMALL when the
 * value does not fit, the buffer then untouched). buffer may be null only with size 0, which
 * measures. */
int TLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);
/* 1 when the value of key equals expected ignoring ASCII case, 0 when it differs or cannot be
 * read, defaultResult when the key is absent. */
int TLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int defaultResult);
/* Sets key to value: replaces the first line of the key and drops later ones, or appends a
 * line. The file is rewritten through a synchronised temporary file renamed over it, keeping
 * owner, group and mode; a missing file is created. lineFormat null means TLIB_KV_LINE_PLAIN.
 * 1 or -1. */
int TLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *lineFormat);
/* Replaces every occurrence of oldText by newText, rewriting the file like
 * TLIBCFileSetKeyValue. The number of replacements; 0 when oldText does not occur (file
 * untouched, ERR_KEY_NOT_FOUND); -1 on error. */
int TLIBCFileReplaceSubStr(const char *path, const char *oldText, const char *newText);
/* Appends the name of every "[section]" header line to *list (which may be reallocated); the
 * list's item count, or -1. */
int TLIBCFileEnumSection(const char *path, TLIBSzList **list);
/* 1 when the line's trimmed key equals key, else 0. Splits line in place: the "=" characters
 * up to and including the one ending the key become zero bytes, so pass a copy. */
int TLIBCFileLineKeyMatch(char *line, const char *key);
/* 1 when line contains pattern as flags say (TLIB_KV_MATCH_*), else 0; comment lines never
 * match. */
int TLIBCFileLineMatch(const char *line, const char *pattern, int flags);
/* Stores the separator-split pairs of path in *hash (which may be reallocated): all of them,
 * or with a non-empty wanted list the first occurrence of each wanted key only. The hash's
 * entry count, or -1. */
int TLIBCFileGetKeys(const char *path, const TLIBSzList *wanted, TLIBSzHash **hash,
                     const char *separators);

/* ---- Process execution ------------------------------------------------------------- */

/* TLIBCProcFork flags, applied in the child in this order: RESET_NICE, CLEAR_ENV,
 * CLOSE_LOCKS / CLOSE_FDS (lock streams), NULL_STDIO, CLOSE_FDS (descriptors), DETACH,
 * SETSID, CHDIR_ROOT. */
#define TLIB_PROC_FORK_NULL_STDIO 0x01  /* "/dev/null" on standard input, output and error */
#define TLIB_PROC_FORK_CLOSE_LOCKS 0x02 /* close the lock table's streams, reset its counts */
#define TLIB_PROC_FORK_CLOSE_FDS 0x04   /* as CLOSE_LOCKS, and close every descriptor from 3 */
#define TLIB_PROC_FORK_CLEAR_ENV 0x08   /* clear the environment except PATH */
#define TLIB_PROC_FORK_CHDIR_ROOT 0x10  /* working directory "/" */
#define TLIB_PROC_FORK_SETSID 0x20      /* new session */
#define TLIB_PROC_FORK_DETACH 0x40      /* fork twice; the parent waits for the middle child */
#define TLIB_PROC_FORK_RESET_NICE 0x80  /* scheduling priority 0 */
/* TLIBCProcExecl only: run the program as the owner of its file. */
#define TLIB_PROC_EXEC_AS_OWNER 0x100
/* The standard run-and-wait of TLIBCExecl. */
#define TLIB_PROC_FLAGS_STANDARD 0xbb
/* As standard, keeping the working directory (relative names). */
#define TLIB_PROC_FLAGS_KEEP_CWD 0xab
/* As standard, keeping the environment. */
#define TLIB_PROC_FLAGS_KEEP_ENV 0xb3

/* Flushes every output stream and forks, preparing the child as flags say. Parent: the child's
 * id (with DETACH: 1 when the middle child exited with 0, else -1); child (with DETACH the
 * grandchild): 0; -1 with ERR_FORK_FAILED. */
pid_t TLIBCProcFork(int flags);
/* Runs path with the arguments up to a null pointer (argument 0 is path) in a child prepared
 * by flags and waits: the exit code (255 also when the program cannot start), 0 when the child
 * was reaped elsewhere, -1 with ERR_EXEC_FAILED when the fork or the wait fails or the child
 * ends by a signal. */
int TLIBCProcExecl(const char *path, int flags, ...);
/* TLIBCProcExecl with TLIB_PROC_FLAGS_STANDARD. */
int TLIBCExecl(const char *path, ...);
/* Starts path with the arguments up to a null pointer and returns a stream connected to it,
 * or null. mode: exactly one of "r" (read its standard output) and "w" (write its standard
 * input), plus "e" (keep the stream close-on-exec), "E" (read its standard error instead),
 * "B" (read both), "p" (run as the owner of the file). */
FILE *TLIBCProcPopen(const char *path, const char *mode, ...);
FILE *TLIBCProcPopenV(const char *path, const char *mode, char *const argv[]);
/* Closes a stream of TLIBCProcPopen and waits for its child: the raw wait status, 0 when the
 * child was reaped elsewhere, or -1 (ERR_NOT_PIPE_STREAM for a foreign stream, left open). */
int TLIBCProcPclose(FILE *stream);
/* fgets retried when interrupted (three attempts); errno is left as it was. */
char *TLIBCProcFgets(char *buffer, int size, FILE *stream);
/* One write retried when interrupted (three attempts): its result, or -1; errno is left as it
 * was. A partial write is not continued. */
ssize_t TLIBCProcWrite(int fd, const void *buffer, size_t count);
/* fork whose child has "/dev/null" on its three standard descriptors. */
pid_t TLIBCProcForkCloseIo(void);
/* 1 when the process exists (signal 0 can be sent, or only permission is lacking), else 0. */
int TLIBCProcAlive(pid_t pid);
/* The number a pid file holds ("%u\n"), 0 when it holds none, -1 when it cannot be opened. */
pid_t TLIBCProcReadPidFile(const char *path);
/* Sends signal to the process named by the pid file: 0 or -1. */
int TLIBCProcSignalByPidFile(const char *path, int signal);
/* 1 when signal 0 can be sent to the process named by the pid file, else 0. */
int TLIBCProcAliveByPidFile(const char *path);
/* Runs path with argv (argv[0] included), "/dev/null" on its standard descriptors. With wait:
 * the exit code or -1; without: the program runs detached, 0 or -1. */
int TLIBCProcExecv(const char *path, char *const argv[], int wait);

/* ---- File locks and file utilities ------------------------------------------------- */

/* Advisory whole-file locks shared by the appliance's programs. A request is the OR of lock
 * ids and one flock operation (LOCK_SH or LOCK_EX, optionally with LOCK_NB) in the low four
 * bits. */
#define TLIB_FILE_LOCK_DIR "/run/kelosdk/lock"
#define TLIB_FILE_LOCK_COUNT 28
#define TLIB_FILE_LOCK_OP_MASK 0xfu
#define TLIB_FILE_LOCK_KELOINFO (1u << 11)
#define TLIB_FILE_LOCK_PW (1u << 4)
#define TLIB_FILE_LOCK_GR (1u << 5)
#define TLIB_FILE_LOCK_RC (1u << 7)
#define TLIB_FILE_LOCK_HOST (1u << 8)
#define TLIB_FILE_LOCK_SMB (1u << 6)
#define TLIB_FILE_LOCK_EXPORTS (1u << 9)
#define TLIB_FILE_LOCK_NW (1u << 10)
#define TLIB_FILE_LOCK_APPLE (1u << 12)
#define TLIB_FILE_LOCK_SNMP (1u << 13)
#define TLIB_FILE_LOCK_WIN (1u << 14)
#define TLIB_FILE_LOCK_TAPEBKP (1u << 15)
#define TLIB_FILE_LOCK_CONNECT (1u << 16)
#define TLIB_FILE_LOCK_USBIDMAP (1u << 17)
#define TLIB_FILE_LOCK_DUSERUID (1u << 18)
#define TLIB_FILE_LOCK_DUSERGID (1u << 19)
#define TLIB_FILE_LOCK_FSTAB (1u << 20)
#define TLIB_FILE_LOCK_HOTSWAP (1u << 21)
#define TLIB_FILE_LOCK_SPACE (1u << 22)
#define TLIB_FILE_LOCK_TTYS1 (1u << 23)
#define TLIB_FILE_LOCK_SRVMGR (1u << 24)
#define TLIB_FILE_LOCK_KELOMOUNT (1u << 25)
#define TLIB_FILE_LOCK_LUNBKPTASK (1u << 26)
#define TLIB_FILE_LOCK_LUNBKP_ENV (1u << 27)
#define TLIB_FILE_LOCK_PKG (1u << 28)
#define TLIB_FILE_LOCK_FTP_CURRLOG (1u << 29)
#define TLIB_FILE_LOCK_SSHD_REFERNCE (1u << 30)
#define TLIB_FILE_LOCK_SFTP_CURRLOG (1u << 31)

/* TLIBCFileEnumDir flags; without either both kinds are listed. The pattern flags
 * TLIB_KV_MATCH_* apply to the pattern. */
#define TLIB_FILE_ENUM_DIRS 0x40
#define TLIB_FILE_ENUM_FILES 0x80

/* One lock of the calling thread's table. */
typedef struct TLIBFileLockEntry {
    FILE *stream;     /* open while this thread holds the lock */
    const char *path; /* the lock file; "" in the end mark */
    unsigned int id;  /* a single bit; 0 marks the end of the table */
    int count;        /* times taken by this thread and not yet released */
    int held;         /* the flock operation the lock was taken with */
} TLIBFileLockEntry;

/* The calling thread's lock table: TLIB_FILE_LOCK_COUNT entries and the end mark. */
TLIBFileLockEntry *TLIBCFileLockTableGet(void);
/* Creates every missing lock file (mode 0444) in TLIB_FILE_LOCK_DIR: 0, or -1 with
 * ERR_OPEN_FAILED. */
int TLIBCFileLockCheckDir(void);
/* Takes every lock of the request. timeout in seconds: -1 waits without limit, 0 makes one
 * attempt, N > 0 makes N * 20 + 1 attempts 50 ms apart. 0, or -1 with ERR_LOCK_TIMEOUT (the
 * thread then holds exactly what it held before). */
int TLIBCFileLock(unsigned int request, int timeout);
/* Releases one reference of every lock in the mask: 0, or -1 (ERR_UNLOCK_FAILED when an
 * unlock failed). */
int TLIBCFileUnlock(unsigned int mask);
/* Internal step of the fork flags: closes every lock stream of the calling thread and sets
 * every count to 0. 0, or -1 when a close failed. */
int TLIBIFileLockCloseAll(void);
/* Creates path empty unless it is a regular file (whose times are left alone). 0 or -1. */
int TLIBCFileTouch(const char *path);
/* 1 when path (following symbolic links) is a regular file, else 0. */
int TLIBCFileIsRegular(const char *path);
/* Appends the names of the entries of directory (directories and regular files, following
 * symbolic links, as flags select) that match pattern (null: all) to *list, which may be
 * reallocated. The list's item count, or -1. */
int TLIBCFileEnumDir(const char *directory, const char *pattern, TLIBSzList **list, int flags);
/* Appends the file's lines (pieces of at most 1023 bytes, line breaks kept) to *list. 0 or
 * -1. */
int TLIBCFileReadLines(const char *path, TLIBSzList **list);
/* Creates path and its missing parents with mode (-1: 0777 under the process's mask) and,
 * unless uid and gid are both -1, that owner (-1: the effective id). replace removes a
 * non-directory in the way. 0 or -1; end, when given, points into path: at its terminating
 * zero, or after the prefix that failed. */
int KELOFSMkdirP(const char *path, const char **end, int replace, uid_t uid, gid_t gid,
                 mode_t mode);

/* ---- Volume and file-system enumeration -------------------------------------------- */

/* The storage service's table of volumes: one volume per line, six columns (device, mount
 * point, status, task, location, container type) separated by blanks. */
#define TLIB_VOLTAB_PATH "/run/kelostorage/volumetab"
/* Extended attribute of a volume's root holding its attribute bits as decimal text. */
#define TLIB_VOL_ATTR_NAME "user.kelo.vol.attr"

#define TLIB_VOLTAB_PATH_SIZE 128  /* device and mount point of a table entry */
#define TLIB_VOLINFO_PATH_SIZE 32  /* device and mount point of a VolInfo */
#define TLIB_FS_INFO_PATH_SIZE 256 /* mount point and device of an FS_INFO */
#define TLIB_VOL_ROOT_SIZE 128     /* a volume's root directory */

/* Volume table status and task columns. */
#define TLIB_VOL_STATUS_NORMAL 1
#define TLIB_VOL_STATUS_CRASHED 2 /* "crashed" */
#define TLIB_VOL_TASK_NONE 1
#define TLIB_VOL_TASK_BUILDING 2 /* "building" */
/* Volume locations ("loc-..."); the kinds of TLIBCVolumeMountVolAllEnum use the same bits. */
#define TLIB_VOL_LOC_INTERNAL 0x01 /* "loc-internal" */
#define TLIB_VOL_LOC_EUNIT 0x02    /* "loc-eunit": expansion unit */
#define TLIB_VOL_LOC_USB 0x04      /* "loc-usb" */
#define TLIB_VOL_LOC_ESATA 0x08    /* "loc-esata" */
/* Container types ("cnr-..."). */
#define TLIB_VOL_CNR_CROSS 0x01    /* "cnr-cross" */
#define TLIB_VOL_CNR_INTERNAL 0x02 /* "cnr-internal" */
#define TLIB_VOL_CNR_EUNIT 0x04    /* "cnr-eunit" */
#define TLIB_VOL_CNR_OTHER 0x08    /* any other text */

/* Volume path types, by mount point prefix. */
#define TLIB_VOL_TYPE_INTERNAL 0x01 /* "/volume" */
#define TLIB_VOL_TYPE_X 0x02        /* "/volumeX" */
#define TLIB_VOL_TYPE_USB 0x04      /* "/volumeUSB" */
#define TLIB_VOL_TYPE_SATA 0x08     /* "/volumeSATA" */
#define TLIB_VOL_TYPE_GLUSTER 0x40  /* "/volumeGluster" */

/* Volume flags of the volume enumerations: keep volumes that a GlusterFS brick uses, keep
 * volumes whose attribute has TLIB_VOL_ATTR_HIDDEN. */
#define TLIB_VOL_FLAG_GLUSTER 0x01
#define TLIB_VOL_FLAG_HIDDEN 0x02
/* Volume attribute bits: without the attribute, a root that is a mount point reads as
 * TLIB_VOL_ATTR_MOUNTED; volumes with TLIB_VOL_ATTR_HIDDEN are left out unless asked for. */
#define TLIB_VOL_ATTR_MOUNTED 0x01
#define TLIB_VOL_ATTR_HIDDEN 0x02

/* Answers of a volume table filter; any other answer keeps the entry like KEEP. */
#define TLIB_VOLTAB_FILTER_KEEP 0
#define TLIB_VOLTAB_FILTER_SKIP 1  /* release the entry and go on */
#define TLIB_VOLTAB_FILTER_STOP 2  /* keep the entry and stop reading */
#define TLIB_VOLTAB_FILTER_ABORT 3 /* release everything; the read fails */

/* File-system type codes: by the mount type text, else by the statfs magic number. */
#define TLIB_FS_TYPE_NONE (-1) /* VolInfo only: not mounted */
#define TLIB_FS_TYPE_FAT 0
#define TLIB_FS_TYPE_EXT3 1 /* ext2, ext3, tmpfs */
#define TLIB_FS_TYPE_EXT4 2 /* "ext4" */
#define TLIB_FS_TYPE_BTRFS 3
#define TLIB_FS_TYPE_NTFS 5 /* "fuseblk.ntfs", "fuse.ntfs" */
#define TLIB_FS_TYPE_CIFS 6 /* CIFS, SMB2 */
#define TLIB_FS_TYPE_HFSPLUS 7
#define TLIB_FS_TYPE_ISO9660 8
#define TLIB_FS_TYPE_UDF 9
#define TLIB_FS_TYPE_GLUSTERFS 10 /* "fuse.glusterfs" */
#define TLIB_FS_TYPE_UBIFS 11
#define TLIB_FS_TYPE_GVFS 12 /* "fuse.gvfsd-fuse" */
#define TLIB_FS_TYPE_AUFS 13
#define TLIB_FS_TYPE_NFS 14
#define TLIB_FS_TYPE_EXFAT 18
#define TLIB_FS_TYPE_HBKPVFS 20 /* "fuse.kelohbkpvfs" */
#define TLIB_FS_TYPE_DEDUP 22   /* "fuse.kelodedup-fused" */
/* FS_INFO states. */
#define TLIB_FS_STATE_RW 1
#define TLIB_FS_STATE_RO 2 /* options begin with "ro" or contain "corrupt" */

/* TLIBCFsPathEnum modes; 0 takes every mount. */
#define TLIB_FS_PATH_RW 0x01 /* options begin with "rw" */
#define TLIB_FS_PATH_RO 0x02 /* options begin with "ro" */

/* One row of the volume table. */
typedef struct VolTabEntry {
    char devicePath[TLIB_VOLTAB_PATH_SIZE]; /* cut to 127 bytes */
    char mountPoint[TLIB_VOLTAB_PATH_SIZE]; /* cut to 127 bytes */
    int status;                             /* TLIB_VOL_STATUS_* */
    int task;                               /* TLIB_VOL_TASK_* */
    int containerType;                      /* TLIB_VOL_CNR_* */
    int location;                           /* TLIB_VOL_LOC_* */
    struct VolTabEntry *next;
} VolTabEntry;

/* A volume of the table with what the mount table says about it. */
typedef struct VolInfo {
    int number;                              /* from the mount point: 1 for "/volume1" */
    int type;                                /* TLIB_VOL_TYPE_* */
    int containerType;                       /* TLIB_VOL_CNR_* */
    int fsType;                              /* TLIB_FS_TYPE_*, TLIB_FS_TYPE_NONE */
    char devicePath[TLIB_VOLINFO_PATH_SIZE]; /* cut to 31 bytes */
    int mounted;                             /* 1 when the mount point is mounted */
    char mountPoint[TLIB_VOLINFO_PATH_SIZE]; /* cut to 31 bytes */
    uint64_t availBytes;                     /* 0 when not mounted */
    uint64_t totalBytes;                     /* 0 when not mounted */
    int writable;                            /* mounted, not crashed, not read-only */
    struct VolInfo *next;
} VolInfo;

/* A mounted file system. */
typedef struct FS_INFO {
    char mountPoint[TLIB_FS_INFO_PATH_SIZE];
    char device[TLIB_FS_INFO_PATH_SIZE];
    uint64_t availBytes; /* block size x blocks available to unprivileged users */
    uint64_t totalBytes; /* block size x blocks */
    int state;           /* TLIB_FS_STATE_* */
    int fsType;          /* TLIB_FS_TYPE_* */
    uint64_t freeInodes;
    uint64_t totalInodes;
} FS_INFO;

/* Called with each table entry and argument; answers TLIB_VOLTAB_FILTER_*. */
typedef struct TLIBVolTabFilter {
    int (*callback)(const VolTabEntry *entry, void *argument);
    void *argument;
} TLIBVolTabFilter;

/* Number and type of a volume path. */
typedef struct TLIBVolumePath {
    int number;
    int type; /* TLIB_VOL_TYPE_* */
} TLIBVolumePath;

/* The root directory of the volume that holds a path. */
typedef struct TLIBVolumeRoot {
    char path[TLIB_VOL_ROOT_SIZE];
    int type; /* TLIB_VOL_TYPE_* */
} TLIBVolumeRoot;

/* Which mounts TLIBCFsPathEnum lists: mount points beginning with prefix (null: any), in
 * mode (TLIB_FS_PATH_*; 0: any). */
typedef struct TLIBFsPathFilter {
    const char *prefix;
    int mode;
} TLIBFsPathFilter;

/* Reads TLIB_VOLTAB_PATH into a new chain stored in *entries, in reverse file order; rows
 * that are malformed are skipped (one with an unknown location leaves ERR_VOLTAB). filter may
 * be null (keep every entry). 0 (when the table is missing *entries is left untouched: set it
 * to null first), or -1 (read failure or TLIB_VOLTAB_FILTER_ABORT). */
int TLIBCVolumeTableEnum(VolTabEntry **entries, const TLIBVolTabFilter *filter);
/* Releases a chain of table entries; null accepted. */
void TLIBCVolumeTableFree(VolTabEntry *entries);
/* Internal step: appends to *chain a VolInfo per entry (internal and expansion-unit volumes
 * subject to volumeFlags), only the first with stopAfterFirst. 0, or -1 (*chain unchanged). */
int TLIBIVolTabToVolInfo(VolInfo **chain, const VolTabEntry *entries, int stopAfterFirst,
                         int volumeFlags);
/* The internal and expansion-unit volumes sorted by number; null when there are none
 * (ERR_NONE stored) or on failure (ERR_VOLTAB, ERR_VOLINFO_LIST). */
VolInfo *TLIBCVolumeMountVolInfoEnum(int stopAfterFirst, int volumeFlags);
/* The volumes of the kinds (TLIB_VOL_LOC_* bits, 0: internal): internal ones sorted by number,
 * then the external ones; null when there are none. */
VolInfo *TLIBCVolumeMountVolAllEnum(int stopAfterFirst, int kinds, int volumeFlags);
/* Releases a VolInfo chain; null accepted. */
void TLIBCVolInfoListFree(VolInfo *chain);
/* 1 with number and type of a volume path, 0 for an unsupported path, -1 for a missing
 * argument. */
int TLIBCVolumePathParse(const char *path, TLIBVolumePath *result);
/* 0 with the root directory and type of the volume holding path, or -1. */
int TLIBCVolumeRootPathParse(const char *path, TLIBVolumeRoot *root);
/* 1 when a GlusterFS brick of this storage node lives on the volume of path, 0 when not,
 * -1 on failure. */
int TLIBCVolumeIsUsedByGlusterfs(const char *path);
/* The attribute bits of the volume holding path: 0 or -1. */
int TLIBCVolumeAttributeGet(const char *path, int *bits);
/* Available bytes of the file system holding path; 0 on any failure. */
uint64_t TLIBCFsGetFsAvailSize(const char *path);
/* One FS_INFO per path of paths that is a mount point ("/proc/mounts"), in a new array of
 * paths->count pointers (null for the others) stored in *array. The number found, or -1 (then
 * *array is null). Release each record with TLIBCFsInfoFree and the array with free. */
int FSInfoGetAll(const TLIBSzList *paths, FS_INFO ***array);
/* FSInfoGetAll for one path: 1 with *info set, 0 (not a mount point, *info null), or -1. */
int TLIBCFsInfoGet(const char *path, FS_INFO **info);
/* Releases a record of TLIBCFsInfoGet or FSInfoGetAll; null accepted. */
void TLIBCFsInfoFree(FS_INFO *info);
/* Appends the mount points of "/proc/mounts" that pass filter (null: all) to *list, which may
 * be reallocated. 0 or -1. */
int TLIBCFsPathEnum(const TLIBFsPathFilter *filter, TLIBSzList **list);

/* ---- Service configuration ------------------------------------------------------- */

/* Each system service is described by JSON files of three kinds, merged member by member at
 * the top level (a later kind replaces a whole member of an earlier one). Only a service with
 * a valid base file exists. */
struct json_object;

/* Configuration kinds and where their files live ("%s" is the service name). */
#define TLIB_SERVICE_CFG_BASE 0     /* installed definition; must pass validation */
#define TLIB_SERVICE_CFG_OVERRIDE 1 /* persistent local changes */
#define TLIB_SERVICE_CFG_RUNTIME 2  /* state of the current boot */
#define TLIB_SERVICE_CFG_BASE_DIR "/usr/kelo/etc/keloservice.d"
#define TLIB_SERVICE_CFG_ERROR_DIR "/usr/kelo/etc/keloservice.d/error"
#define TLIB_SERVICE_CFG_BASE_PATH "/usr/kelo/etc/keloservice.d/%s.cfg"
#define TLIB_SERVICE_CFG_OVERRIDE_PATH "/usr/kelo/etc/keloservice.override/%s.cfg"
#define TLIB_SERVICE_CFG_RUNTIME_PATH "/run/keloservice/service/%s.cfg"

/* Run states of TLIBCServiceCfgRunkeyGet. */
#define TLIB_SERVICE_RUN_AUTO_START 1
#define TLIB_SERVICE_RUN_NO 2
#define TLIB_SERVICE_RUN_PAUSE 3

/* Configuration-information items: string arrays of the configuration, one bit each. */
#define TLIB_SERVICE_INFO_VOLUME 0x001           /* required_resource.volume (override) */
#define TLIB_SERVICE_INFO_SHARE 0x002            /* required_resource.share (override) */
#define TLIB_SERVICE_INFO_UPSTART 0x004          /* init_job_map.upstart (override) */
#define TLIB_SERVICE_INFO_SYSV 0x008             /* init_job_map.sysv (override) */
#define TLIB_SERVICE_INFO_REQUIRED_SERVICE 0x010 /* required_keloservice (override) */
#define TLIB_SERVICE_INFO_CONFLICT_SERVICE 0x020 /* conflict_keloservice (override) */
#define TLIB_SERVICE_INFO_FIREWALL 0x040         /* firewall_section_map (override) */
#define TLIB_SERVICE_INFO_CUSTOM 0x080           /* custom, the list of reasons (run-time) */
#define TLIB_SERVICE_INFO_REQUEST_SERVICE 0x100  /* request_service (override) */

/* The file of the kind for service, cut to size: 0 or -1. A service name holding "/" is
 * refused, since it would name a file outside the kind's directory. */
int TLIBCServiceCfgConfigPathGet(int kind, const char *service, char *buffer, int size);
/* 0 when the file is a JSON object that passes the validation table of base files, else -1
 * (ERR_NOT_EXIST, ERR_SYSCALL_FAILED when unreadable, ERR_JSON_CONTENT). */
int TLIBCServiceCfgValidate(const char *path);
/* Appends the full paths of the valid base files to *list (which may be reallocated); invalid
 * ones are moved to TLIB_SERVICE_CFG_ERROR_DIR. 0 or -1. */
int TLIBCServiceCfgEnum(TLIBSzList **list);
/* Appends the names of the services with a valid base file to *list. 0 or -1. */
int TLIBCServiceEnum(TLIBSzList **list);
/* The configuration of one kind, owned by the caller (json_object_put), or null. A missing or
 * unparsable override or run-time file reads as an empty object; one whose root is not an
 * object is deleted and gives null. */
struct json_object *TLIBCServiceCfgRootObjectGetByType(const char *service, int kind);
/* The effective configuration: base, then override, then run-time members. Owned by the
 * caller, or null. */
struct json_object *TLIBCServiceCfgRootObjectGet(const char *service);
/* 1 with the member's string copied into buffer (cut to size), 0 when the member is absent,
 * -1 on error (ERR_JSON_CONTENT when it is not a string). */
int TLIBCServiceCfgStringValueGet(const char *service, const char *key, char *buffer, int size);
/* 0 with the run state (TLIB_SERVICE_RUN_*) from "auto_start" and "pause", or -1. */
int TLIBCServiceCfgRunkeyGet(const char *service, int *state);
/* 1 when the run state is auto start or pause, else 0 (also on any error). */
int TLIBCServiceIsEnabled(const char *service);
/* 1 when "is_package" is exactly "yes", else 0. */
int TLIBCServiceIsPackage(const char *service);
/* Appends the strings of the item's array (bits: exactly one TLIB_SERVICE_INFO_* bit) in the
 * effective configuration to *list, each once. 0 or -1. */
int TLIBCServiceCfgConfigInfoGet(const char *service, int bits, TLIBSzList **list);
/* Replaces the item's array in the configuration kind that holds it with list's items (an
 * empty or null list removes it) and writes that file. 0 or -1. */
int TLIBCServiceCfgConfigInfoSet(const char *service, int bit, const TLIBSzList *list);
/* Appends each string element of the array member key of object that *list lacks. The list's
 * item count, 0 when the member is absent or not an array, -1 on bad arguments or failure. */
int TLIBCServiceCfgListGetFromArray(struct json_object *object, const char *key, TLIBSzList **list);
/* Writes object as the service's file of the kind. 0 or -1. */
int TLIBCServiceCfgRootObjectSet(const char *service, struct json_object *object, int kind);
/* Writes object as pretty-printed JSON to path, atomically: a temporary file beside it,
 * synchronised, mode 0644, renamed over it; missing directories are created (0755, root).
 * 0 or -1. */
int TLIBCServiceCfgJsonFileWrite(const char *path, struct json_object *object);

/* ---- Device and configuration flags ------------------------------------------------ */

/* Flags are 1 or 0 and never fail: an unreadable configuration counts as "no". Several are
 * cached in process memory, or in marker files under "/tmp" that other programs read too. */

/* 1 when key of "/etc.defaults/keloinfo.conf" is "yes" ignoring ASCII case (a value of more
 * than four characters is not). */
int TLIBCConfKeyIsYes(const char *key);
/* "usbpod" and "supportraid" as TLIBCConfKeyIsYes, cached for the process. */
int TLIBCConfIsUsbPod(void);
int TLIBCConfSupportRaid(void);
/* "qix_ovx" is exactly "yes" (case counts), cached for the process. */
int TLIBCConfQixFlag(void);
/* "support_dual_head"; markers "/tmp/.dualhead" and "/tmp/.not.dualhead", then the process. */
int TLIBCConfSupportDualHead(void);
/* "runsystemdr" of "/etc/keloinfo.conf"; markers "/tmp/.systemdr.running" and
 * "/tmp/.systemdr.not.running". */
int TLIBCConfSystemDRRunning(void);
/* High availability supported and switched on; markers "/tmp/.ha.running" (written by the
 * high-availability service) and "/tmp/.ha.not.running". */
int TLIBCHAIsRunning(void);
/* Running, and "/tmp/ha_role_active" is a regular file. */
int TLIBCHAIsActiveNode(void);

/* Serial-number sources of TLIBCSerialNumberGet. */
#define TLIB_SERIAL_KERNEL 0
#define TLIB_SERIAL_KERNEL_CUSTOM 1
/* The kernel's serial (which 0) or custom serial (which 1), one trailing line break removed.
 * 0, or -1 (ERR_BAD_PARAMETERS for a missing buffer or a size below 1; no code for another
 * which or an unreadable source). A serial that does not fit leaves size zero bytes in buffer,
 * sets ERR_BAD_PARAMETERS and still returns 0. */
int TLIBCSerialNumberGet(char *buffer, int size, int which);
/* The virtual appliance's serial, read like TLIBCSerialNumberGet; open and read failures set
 * ERR_OPEN_FAILED and ERR_READ_FAILED. */
int TLIBCVirtualSerialGet(char *buffer, int size);
/* Always 0: the program never runs on a virtual appliance. */
int TLIBCIsVirtualAppliance(void);
/* The device's serial: the pair's while high availability runs, none (-1) on a dual-head
 * platform, else the kernel's. 0 or -1, as TLIBCSerialNumberGet. */
int TLIBCDeviceSerialGet(char *buffer, int size);
/* As TLIBCDeviceSerialGet for the custom serial. */
int TLIBCDeviceCustomSerialGet(char *buffer, int size);

/* GlusterFS role bits of the "role" key. */
#define TLIB_GLUSTER_ROLE_STORAGE 0x1
/* key of the GlusterFS management configuration, as TLIBCFileGetKeyValue; 0 when the file is
 * not a regular file; -1 for a missing key. */
int TLIBCGlusterConfGet(const char *key, char *buffer, int size);
/* The role bits 1 to 15; 0 when absent or out of range; -1 on error. */
int TLIBCGlusterRoleGet(void);
/* The role of a system that joined the management ("join_ovx_cms" of "/etc/keloinfo.conf"
 * and a "gluster_id"): 0 when not joined, otherwise as TLIBCGlusterRoleGet. */
int TLIBCGlusterJoinedRoleGet(void);
/* 1 when the joined role has any of bits, 0 when not; a joined role of 0 or less as it is. */
int TLIBCGlusterHasRole(int bits);
int TLIBCGlusterIsStorageNode(void);
/* The "gluster_id" of a joined system into buffer (at least 64 bytes): as
 * TLIBCGlusterConfGet; 0 when not joined; -1 for a bad buffer. */
int TLIBCGlusterIdGet(char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif /* KELO_CORE_H */
