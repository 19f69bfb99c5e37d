/*
 * Follows symbolic links; a null path or failed stat gives 0.
 */
#include <sys/stat.h>

#include "core/core.h"

extern "C" int TLIBCFileIsRegular(const char *path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
