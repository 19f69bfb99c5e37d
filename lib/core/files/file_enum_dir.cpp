/*
 * Appends the names of a directory's entries to the caller's list, filtered first by type and then
 * by an optional pattern. Names go in bare, without the directory, in the order readdir gives
 * them. One flags word carries both the type bits and the pattern bits.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/owners.h"

namespace {

constexpr int kPathBufferSize = 4096;
constexpr int kPatternFlags =
    TLIB_KV_MATCH_PREFIX | TLIB_KV_MATCH_SUFFIX | TLIB_KV_MATCH_IGNORE_CASE;

bool IsDotOrDotDot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

extern "C" int TLIBCFileEnumDir(const char *directory, const char *pattern, TLIBSzList **list,
                                int flags) {
    if (directory == nullptr || list == nullptr || *list == nullptr || flags < 0) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueDir dir(opendir(directory));
    if (!dir) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    bool keepDirs = (flags & TLIB_FILE_ENUM_DIRS) != 0;
    bool keepFiles = (flags & TLIB_FILE_ENUM_FILES) != 0;
    // Neither type bit set means both, so flags of 0 keeps directories and regular files; sockets,
    // FIFOs and devices are still dropped.
    if (!keepDirs && !keepFiles) {
        keepDirs = keepFiles = true;
    }
    char path[kPathBufferSize];
    while (const dirent *entry = readdir(dir.get())) {
        if (IsDotOrDotDot(entry->d_name)) {
            continue;
        }
        // A path cut to the buffer would name another file: such an entry is skipped like one
        // whose status cannot be read.
        int length = snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
        struct stat st {};
        if (length < 0 || length >= kPathBufferSize || stat(path, &st) != 0) {
            continue;
        }
        // stat followed any symbolic link, so a link is judged by its target.
        bool kept = (S_ISDIR(st.st_mode) && keepDirs) || (S_ISREG(st.st_mode) && keepFiles);
        if (!kept) {
            continue;
        }
        // Only a result of 1 keeps the name; an error from the matcher drops it too.
        if (pattern != nullptr &&
            TLIBCFileLineMatch(entry->d_name, pattern, flags & kPatternFlags) != 1) {
            continue;
        }
        TLIBCSzListAppend(list, entry->d_name);  // a failed append is not reported
    }
    // Names already in the list before the call are counted too.
    return (*list)->count;
}
