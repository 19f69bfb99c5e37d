// The boot-media holder's record in "/run": read only when it is root's own file, written
// afresh without following a link planted at its name.
#include "updater/boot/holder_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/owners.h"

bool DeadHolderRecorded(long *pid) {
    kelo::UniqueFd fd(open(kHolderRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        st.st_nlink != 1) {
        return false;
    }
    char text[32] = {};
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    *pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    return true;
}

bool WriteHolderRecord(const char *text) {
    RemoveHolderRecord();
    kelo::UniqueFd fd(
        open(kHolderRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    (void)!write(fd.get(), text, strlen(text));
    return true;
}

void RemoveHolderRecord() {
    (void)unlink(kHolderRecord);
}
