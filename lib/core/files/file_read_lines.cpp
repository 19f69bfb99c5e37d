#include <cstdio>

#include "core/errors/err_state.h"
#include "core/owners.h"

namespace {
// Each read takes at most 1023 bytes up to and including a line break.
constexpr int kReadBufferSize = 1024;
}  // namespace

extern "C" int TLIBCFileReadLines(const char *path, TLIBSzList **list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile fp(fopen(path, "re"));
    if (!fp) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    char buffer[kReadBufferSize];
    while (fgets(buffer, sizeof buffer, fp.get()) != nullptr) {
        if (TLIBCSzListAppend(list, buffer) < 0) {
            return -1;
        }
    }
    return feof(fp.get()) ? 0 : -1;
}
