#include "updater/base/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/owners.h"
#include "updater/base/log.h"

namespace {

constexpr char kTemplate[] = "/run/updater-scratch.XXXXXX";

std::string g_dir;
pid_t g_maker = 0;

// A forked child that exits leaves the directory to the process that made it.
void RemoveScratchDir() {
    if (getpid() != g_maker) {
        return;
    }
    if (kelo::UniqueDir dir(opendir(g_dir.c_str())); dir) {
        while (const dirent *entry = readdir(dir.get())) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlinkat(dirfd(dir.get()), entry->d_name, 0);
            }
        }
    }
    rmdir(g_dir.c_str());
}

bool MakeScratchDir() {
    char path[sizeof kTemplate];
    memcpy(path, kTemplate, sizeof kTemplate);
    if (mkdtemp(path) == nullptr) {
        UPDT_LOG_ERR("cannot make the scratch directory %s [%m]", kTemplate);
        return false;
    }
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        UPDT_LOG_ERR("scratch directory %s is not root's own", path);
        rmdir(path);
        return false;
    }
    g_dir = path;
    g_maker = getpid();
    static const bool registered = atexit(RemoveScratchDir) == 0;
    (void)registered;
    return true;
}

}  // namespace

std::string UPDTScratchPath(const char *name) {
    if (g_dir.empty() && !MakeScratchDir()) {
        return {};
    }
    return g_dir + "/" + name;
}
