// The recording's lines, and the progress records among them.
#include "tools/callrec/recording.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/callrec/kill_points.h"
#include "tools/callrec/settings.h"
#include "updater/boot/boot_media.h"

namespace callrec {

namespace {

constexpr char kProgressFile[] = "/tmp/update.progress";

// Whether fd is the progress file: the program opens it by that path.
bool IsProgressFile(int fd) {
    char link[64];
    // The path is 20 bytes long and the buffer 22, so a longer link fills 21 or 22 bytes and fails
    // the length test instead of passing as a cut copy. readlink adds no terminator, hence memcmp.
    char target[sizeof kProgressFile + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    return n == static_cast<ssize_t>(sizeof kProgressFile - 1) &&
           memcmp(target, kProgressFile, sizeof kProgressFile - 1) == 0;
}

}  // namespace

void Record(const char *format, ...) {
    if (g_file[0] == '\0') {
        return;
    }
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // n is the length the whole text would have had. vsnprintf keeps at most 8190 bytes here, so a
    // longer text counts as 8190, and the newline then takes the terminator's place.
    std::size_t len = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n)
                                                                    : sizeof line - 2;
    line[len++] = '\n';
    const int saved = errno;
    int fd = open(g_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write per line: the appends of a line never interleave.
        (void)!write(fd, line, len);
        close(fd);
    }
    errno = saved;
}

void RecordProgress(int fd, const void *data, std::size_t size) {
    if (g_file[0] == '\0' || !IsProgressFile(fd)) {
        return;
    }
    const char *text = static_cast<const char *>(data);
    // data need not be terminated, so size alone bounds it; blanks and zero bytes at its end are
    // left out of the record.
    while (size > 0 && (text[size - 1] == ' ' || text[size - 1] == '\0')) {
        --size;
    }
    Record("progress %.*s", static_cast<int>(size), text);
    char detail[64];
    snprintf(detail, sizeof detail, "%.*s", static_cast<int>(std::min<std::size_t>(size, 32)),
             text);
    // Comes after the progress line, so a run killed here has its last record in the file already.
    PointAndMaybeDie(kProgress, detail);
}

void RecordBootSem(const char *when) {
    // Without IPC_CREAT this only looks the semaphore up, so the recording does not create it.
    int semId = semget(kBootSemKey, 1, 0);
    if (semId < 0) {
        Record("%s boot-sem none", when);
    } else {
        Record("%s boot-sem %d", when, semctl(semId, 0, GETVAL));
    }
}

const char *Text(const char *text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace callrec
