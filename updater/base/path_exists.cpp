#include "updater/base/path_exists.h"

#include <sys/stat.h>

bool UPDTPathExists(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0;
}
