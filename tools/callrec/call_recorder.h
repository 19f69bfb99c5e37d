// call_recorder: a library preloaded into the real updater binary inside a simulated
// appliance (LD_PRELOAD), for tests that must see what the program asked of the kernel
// without timing it. This header is what a test needs to know of it; the pieces of the
// library lie beside it, one concern to a file.
//
// What a test asks of it, in the environment it starts the program with (read as the library
// loads):
//   NAME                          FORM          EFFECT
//   CALL_RECORDER_FILE            PATH          the recording: one line per call appended to
//                                               PATH (nothing is recorded without it); beside
//                                               it PATH.data holds the bytes of the file-system
//                                               trace and PATH.writes the count of
//                                               CALL_RECORDER_FAIL_WRITE
//   CALL_RECORDER_AT_SLEEP        COMMAND       run with "/bin/sh -c" (and waited for) at every
//                                               skipped pause, after its line is recorded; it
//                                               gets CALL_RECORDER_FILE, to append lines of its
//                                               own
//   CALL_RECORDER_AT_UNLINK       COMMAND       run in the same way right after every unlink
//                                               call of the program's (not its children's),
//                                               whatever its result, with the path it named
//                                               (made absolute, links not resolved) as $1
//   CALL_RECORDER_FAIL_MOUNT      N             the Nth mount call fails with EIO without
//                                               reaching the kernel (recorded with result 5)
//   CALL_RECORDER_BUSY_UMOUNT     N             the Nth unmount call fails with EBUSY without
//                                               reaching the kernel, so the mount really stays
//                                               (recorded as "umount TARGET busy")
//   CALL_RECORDER_FAIL_FSYNC      PATH          an fsync of a descriptor that names PATH fails
//                                               with EIO (recorded as "fsync PATH failed")
//   CALL_RECORDER_FAIL_FSYNC_NTH  N             with CALL_RECORDER_FAIL_FSYNC: only the Nth
//                                               fsync of that path
//   CALL_RECORDER_FAIL_WRITE      PLACE:N:ERRNO the Nth write (write or copy_file_range) of the
//                                               program and its children together to a file on
//                                               PLACE, "boot" (the partition at "/tmp/bootmnt"),
//                                               "volume" or "system" (the system partition at
//                                               "/tmpRoot"), fails with the errno ERRNO (a
//                                               number) without reaching the file
//   CALL_RECORDER_KILL_AT         KIND:N        SIGKILL at the Nth point of KIND (counted from
//                                               1, kinds below)
//   CALL_RECORDER_VFAT            DEVICE[,...]  statfs and fstatfs of a file on the file system
//                                               of a block device named ("/dev/keloboot2", or
//                                               "/dev/keloboot1,/dev/keloboot2") tell f_type
//                                               MSDOS_SUPER_MAGIC, vfat's, whatever the
//                                               partition holds: the program goes its vfat way
//                                               on a kernel without vfat
//   CALL_RECORDER_POINT_TIMES     1             after each point line of the program, "time
//                                               KIND N NANOSECONDS" (CLOCK_MONOTONIC): how long
//                                               the states between two points last
//   CALL_RECORDER_MARK_LOGS       NAME[,...]    after every sync, fsync, fdatasync, syncfs and
//                                               unmount of the program and its children, the
//                                               mark "sync-N" (N counted over them all, kept in
//                                               "/dev/.kelosim/log-marks") in each device-mapper
//                                               write log named: the virtual appliance sets it
//                                               for a run whose writes it logs
//   CALL_RECORDER_CHILD           1             set by the library for the program's children,
//                                               never by a test: the file-system trace only
//   LD_PRELOAD                    as given      passed on to the program's children
//   ASAN_OPTIONS                  as given      passed on to the program's children, for a
//                                               sanitized child
//
// The lines of the recording:
//   mount SOURCE TARGET TYPE RESULT      RESULT 0, or the errno of a failed mount
//   umount TARGET / umount TARGET busy
//   sleep SECONDS / usleep MICROSECONDS / nanosleep SECONDS.NANOSECONDS
//   at-sleep command failed STATUS / at-sleep command not started ERRNO
//   at-unlink command failed STATUS / at-unlink command not started ERRNO
//   progress RECORD                 each record written to "/tmp/update.progress", its
//                                   trailing blanks cut
//   fsync PATH                      a successful fsync, with the path the descriptor names
//   fsync PATH failed               the fsync CALL_RECORDER_FAIL_FSYNC failed
//   rename FROM TO                  a successful rename
//   syncfs PATH                     a successful syncfs, with the path the descriptor names
//   write-failed PLACE N PATH ERRNO the write CALL_RECORDER_FAIL_WRITE failed
//   writes PLACE COUNT              at exit, with CALL_RECORDER_FAIL_WRITE: the writes there
//   exit boot-sem VALUE             the boot-media semaphore as the program leaves ("none"
//                                   when nobody created it): read before the kernel undoes
//                                   what a dead holder kept, so a lock the program still
//                                   holds shows as 0
//   orphan boot-sem VALUE           the same, as a child that killed the program at a flag
//                                   point (below) finds it once the program is gone: 0 while
//                                   the lock stays taken for the child
//   orphan descriptors N            then the descriptors open in that child (the one it wrote
//                                   the flag through among them)
//   point KIND DETAIL / killed KIND N
//   fs ...                          the file-system trace, below
// Pauses of whole seconds (sleep) are recorded with the length asked for and then skipped, so
// a run with a five-second pause takes no five seconds; a test that needs the real pause does
// not preload this. Shorter pauses (polling loops) are recorded and kept.
//
// Kill points: every call that changes what a later run finds is also recorded as
//   point KIND DETAIL               KIND one of spawn (a child started, by fork or clone),
//                                   write (a write to a file on the boot partition or a
//                                   volume), rename, unlink (of a file there), fsync, mount,
//                                   umount, sleep, progress, flag (below)
// and CALL_RECORDER_KILL_AT=KIND:N kills the program there: after the call for most kinds, so
// the state is the one that call left; in the middle of a write, so a file is left half
// written; at a pause, where the program waits. The line "killed KIND N" is recorded first.
//   point flag VALUE                the byte VALUE written to the install flag
//                                   ("/proc/sys/kernel/kelo_install_flag"), by the program or
//                                   by a child that runs on in a copy of it (no exec), counted
//                                   over them all. At a child's the program is killed, not the
//                                   child: the child goes on once the program is gone, as a
//                                   child that outlives a killed program would.
//
// File-system trace, for the crash states a power cut could leave (tools/crashstates): every
// call of the program and of its children that changes a file on the boot partition or a
// volume, or asks for it to reach the disk, as
//   fs create PATH                  a file made by an open that created it
//   fs truncate PATH SIZE           ftruncate, truncate, or an open with O_TRUNC (SIZE 0)
//   fs write PATH OFFSET LENGTH AT  LENGTH bytes written at OFFSET; the bytes themselves are
//                                   at AT in the data file (CALL_RECORDER_FILE + ".data")
//   fs rename FROM TO / fs unlink PATH / fs mkdir PATH / fs rmdir PATH
//   fs fsync PATH / fs fdatasync PATH / fs syncfs PATH / fs sync
// PATH as the call named it, made absolute, not resolved through links; a blank, "%" or a line
// break in it is written as %20, %25, %0A. The line of a call comes before its kill point.
// Writes the program makes through stdio are not seen (glibc calls itself inside): such a
// file shows up first at its close, sync or rename.
//
// Children of the program keep the library loaded only for the file-system trace: they record
// nothing else (but the flag points of those that run on in a copy of it), are never killed
// and never skip a pause. The settings it needs (and the
// program's ASAN_OPTIONS) go along even where the program gives a child an environment of its
// own.
//
// Built without the sanitizers: an instrumented preload would need the sanitizer runtime in
// every child of the program. A sanitized program needs ASAN_OPTIONS=verify_asan_link_order=0,
// since this library is loaded before the runtime.
#ifndef TOOLS_CALLREC_CALL_RECORDER_H
#define TOOLS_CALLREC_CALL_RECORDER_H
#endif
