// Kill points: the calls that change what a later run finds, where a test may have the program
// die (CALL_RECORDER_KILL_AT, see call_recorder.h).
#ifndef TOOLS_CALLREC_KILL_POINTS_H
#define TOOLS_CALLREC_KILL_POINTS_H

namespace callrec {

enum Kind { kSpawn, kWrite, kRename, kUnlink, kFsync, kMount, kUmount, kSleep, kProgress, kKinds };

// Records the point; true when the test asked for the program to die here.
bool Point(Kind kind, const char *detail);
// Records "killed" and kills the program with SIGKILL.
[[noreturn]] void Die(Kind kind);
void PointAndMaybeDie(Kind kind, const char *detail);
// A write of the program's to the file fd names: a point when that file is watched; true when
// the test asked for the program to die here.
bool WritePoint(int fd);

// The writes to the install flag are counted over the program and the children that run on in
// a copy of it, in memory they share: set up once, as the program loads.
void ShareFlagWrites();
// A write of data to the file fd names, made: a point when that file is the install flag. At
// the one the test asked for the program dies; when a child made the write, the child kills
// the program and goes on once the program is gone.
void FlagPoint(int fd, const void *data);

}  // namespace callrec

#endif
