#include "tools/callrec/log_marks.h"

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/callrec/settings.h"

namespace callrec {

namespace {

// Shared by the program and its children; the lock keeps every log's marks in one order.
constexpr char kCounter[] = "/dev/.kelosim/log-marks";
// The guest kernel's trace marker, where the simulator puts one: the trace of the writes the
// disks were given then holds the marks too. A write logged only at a later flush is placed by
// it in the window it was given in.
constexpr char kIssueMarks[] = "/dev/kelosim-issue-marks";

// Before the logs' marks: a write the trace shows after it was given after the sync.
void MarkIssues(long mark) {
    const int fd = open(kIssueMarks, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char text[32];
    const int len = snprintf(text, sizeof text, "sync-%ld\n", mark);
    (void)!write(fd, text, static_cast<std::size_t>(len));
    close(fd);
}

long NextMark(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long mark = (n > 0 ? strtol(text, nullptr, 10) : 0) + 1;
    int len = snprintf(text, sizeof text, "%ld\n", mark);
    if (pwrite(fd, text, static_cast<std::size_t>(len), 0) != len) {
        return -1;
    }
    return mark;
}

void Mark(int control, const char *target, long mark) {
    struct {
        dm_ioctl io;
        char data[256];
    } request;
    memset(&request, 0, sizeof request);
    request.io.version[0] = DM_VERSION_MAJOR;
    request.io.data_size = sizeof request;
    request.io.data_start = sizeof request.io;
    snprintf(request.io.name, sizeof request.io.name, "%s", target);
    auto *message = reinterpret_cast<dm_target_msg *>(request.data);
    message->sector = 0;
    snprintf(message->message, sizeof request.data - sizeof *message, "mark sync-%ld", mark);
    ioctl(control, DM_TARGET_MSG, &request);
}

}  // namespace

void MarkLogs() {
    if (g_markLogs[0] == '\0') {
        return;
    }
    const int saved = errno;
    int counter = open(kCounter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (counter >= 0 && control >= 0 && flock(counter, LOCK_EX) == 0) {
        long mark = NextMark(counter);
        if (mark > 0) {
            MarkIssues(mark);
        }
        char names[sizeof g_markLogs];
        snprintf(names, sizeof names, "%s", g_markLogs);
        for (char *save = nullptr, *name = strtok_r(names, ",", &save); mark > 0 && name;
             name = strtok_r(nullptr, ",", &save)) {
            Mark(control, name, mark);
        }
        flock(counter, LOCK_UN);
    }
    if (control >= 0) {
        close(control);
    }
    if (counter >= 0) {
        close(counter);
    }
    errno = saved;
}

}  // namespace callrec
