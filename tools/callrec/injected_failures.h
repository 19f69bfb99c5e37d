// The failures a test asks for (see call_recorder.h): each of these counts the call it is
// asked about, and when that is the one to fail, sets errno (and records the failure where the
// call's own line would not tell it).
#ifndef TOOLS_CALLREC_INJECTED_FAILURES_H
#define TOOLS_CALLREC_INJECTED_FAILURES_H

namespace callrec {

// CALL_RECORDER_FAIL_MOUNT: EIO.
bool MountFails();
// CALL_RECORDER_BUSY_UMOUNT: EBUSY, recorded as "umount TARGET busy".
bool UmountBusy(const char *target);
// CALL_RECORDER_FAIL_FSYNC: EIO for an fsync of path, recorded as "fsync PATH failed".
bool FsyncFails(const char *path);
// CALL_RECORDER_FAIL_WRITE: a write of the program (or a child) to the file fd names.
bool FailWrite(int fd);
// The writes to the place so far, over the program and its children, counting this one when
// add is set.
long PlaceWrites(bool add);

}  // namespace callrec

#endif
