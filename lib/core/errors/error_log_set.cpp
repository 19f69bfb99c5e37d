#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/owners.h"

extern "C" int TLIBCErrorLogSet(const char *path, const char *message) {
    if (path == nullptr || message == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile fp(fopen(path, "a+e"));
    if (!fp) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    size_t len = strlen(message);
    if ((len > 0 && fwrite(message, 1, len, fp.get()) != len) || fputc('\n', fp.get()) == EOF) {
        KELO_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // Each line must reach the disk: the log is read after a failed update and a reboot.
    fflush(fp.get());
    fsync(fileno(fp.get()));
    fp.close();
    return 0;
}
