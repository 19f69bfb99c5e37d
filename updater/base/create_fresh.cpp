/*
 * Unlinks the name first, so that O_EXCL makes a new file and old content is never written into.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "updater/updater.h"

int UPDTCreateFresh(const char *path, unsigned mode) {
    if (unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}
