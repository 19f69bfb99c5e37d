// mount, umount and umount2: recorded, kill points, and failed where the test asks.
#include <sys/mount.h>

#include <cerrno>

#include "tools/callrec/injected_failures.h"
#include "tools/callrec/interpose.h"
#include "tools/callrec/kill_points.h"
#include "tools/callrec/log_marks.h"
#include "tools/callrec/recording.h"
#include "tools/callrec/settings.h"

using callrec::g_child;
using callrec::kMount;
using callrec::kUmount;
using callrec::MarkLogs;
using callrec::MountFails;
using callrec::Next;
using callrec::PointAndMaybeDie;
using callrec::Record;
using callrec::Text;
using callrec::UmountBusy;

namespace {

// An unmount of the program's, through unmount unless the test made it busy.
template <typename Unmount>
int Umount(const char *target, Unmount unmount) {
    // A busy unmount ends here: the target stays mounted, and there is neither a kill point nor a
    // mark in the logs.
    if (UmountBusy(target)) {
        return -1;
    }
    // Written before the call, so the line stands whether or not the unmount then succeeds; the
    // kill point below is reached either way too.
    Record("umount %s", Text(target));
    int result = unmount();
    MarkLogs();  // an unmount writes back what the file system held
    const int saved = errno;
    PointAndMaybeDie(kUmount, Text(target));
    errno = saved;
    return result;
}

}  // namespace

extern "C" {

CALLREC_EXPORT int mount(const char *source, const char *target, const char *type,
                         unsigned long flags, const void *data) {
    static auto real =
        Next<int (*)(const char *, const char *, const char *, unsigned long, const void *)>(
            "mount");
    // A child's mount goes straight to libc: it is not recorded and does not advance the count
    // MountFails keeps.
    if (g_child) {
        return real(source, target, type, flags, data);
    }
    int result;
    // A mount failed on request takes the same way on as a real one: it is recorded, ending in the
    // number of EIO (5 on Linux) where a success ends in 0, and is a kill point.
    if (MountFails()) {
        result = -1;
    } else {
        result = real(source, target, type, flags, data);
    }
    const int saved = errno;
    Record("mount %s %s %s %d", Text(source), Text(target), Text(type), result == 0 ? 0 : errno);
    PointAndMaybeDie(kMount, Text(target));
    errno = saved;
    return result;
}

CALLREC_EXPORT int umount(const char *target) {
    static auto real = Next<int (*)(const char *)>("umount");
    if (g_child) {
        return real(target);
    }
    // real is static, so the lambda uses it without capturing it. umount and umount2 share the
    // count in UmountBusy: an umount followed by an umount2 makes the latter number 2.
    return Umount(target, [target] { return real(target); });
}

CALLREC_EXPORT int umount2(const char *target, int flags) {
    static auto real = Next<int (*)(const char *, int)>("umount2");
    if (g_child) {
        return real(target, flags);
    }
    return Umount(target, [target, flags] { return real(target, flags); });
}

}  // extern "C"
