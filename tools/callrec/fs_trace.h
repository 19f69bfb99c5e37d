// The file-system trace: the "fs" lines and the data file (see call_recorder.h).
#ifndef TOOLS_CALLREC_FS_TRACE_H
#define TOOLS_CALLREC_FS_TRACE_H

#include <sys/types.h>

#include <cstddef>

namespace callrec {

// One line "fs KIND PATH [PATH2] [REST]" for a watched path (or either of two).
void TraceFs(const char *kind, const char *path, const char *path2 = nullptr,
             const char *rest = nullptr);
// The line of kind for path made absolute against dirfd.
void TraceFsOfPath(const char *kind, int dirfd, const char *path, const char *rest = nullptr);
// The line of a rename, its paths made absolute against their directories.
void TraceRename(int fromDir, const char *from, int toDir, const char *to);
// A write of length bytes at offset of the file fd names, with its bytes.
void TraceWrite(int fd, off_t offset, std::size_t length);
// The line of kind for the file fd names.
void TraceFsOfFd(const char *kind, int fd);
// An open of a watched path that may create or truncate: existed tells whether it was there.
void TraceOpen(int fd, int flags, bool existed);

}  // namespace callrec

#endif
