#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors/err_state.h"

// The message and the error state name the same source line.
#define KELO_INVALID_ARGUMENT(conditionText)                                           \
    do {                                                                               \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE_NAME__, __LINE__, \
               conditionText, 0);                                                      \
        KELO_ERR_SET(ERR_BAD_PARAMETERS);                                              \
    } while (0)

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

constexpr mode_t kDefaultMode = 0777;
constexpr mode_t kUnsetMode = static_cast<mode_t>(-1);
constexpr uid_t kUnsetUid = static_cast<uid_t>(-1);
constexpr gid_t kUnsetGid = static_cast<gid_t>(-1);

// Clears the file-creation mask for the call when an exact mode is asked for.
class ExactModeScope {
  public:
    explicit ExactModeScope(bool exact) : exact_(exact), saved_(exact ? umask(0) : 0) {}
    ~ExactModeScope() {
        if (exact_) {
            umask(saved_);
        }
    }
    ExactModeScope(const ExactModeScope &) = delete;
    ExactModeScope &operator=(const ExactModeScope &) = delete;

  private:
    bool exact_;
    mode_t saved_;
};

struct Creation {
    bool replace;
    mode_t mode;
    bool changeOwner;
    uid_t uid;
    gid_t gid;
};

bool IsDirectory(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes sure the prefix is a directory. errno and the error state describe a failure.
bool MakeOne(const char *prefix, bool last, const Creation &how) {
    struct stat st {};
    if (stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        if (!how.replace) {
            if (last) {
                errno = EEXIST;
                KELO_ERR_SET(ERR_NOT_DIRECTORY);
            } else {
                errno = ENOTDIR;
                KELO_ERR_SET(ERR_PATH_COMPONENT);
            }
            return false;
        }
        unlink(prefix);  // a failure shows in the creation below
    }
    if (mkdir(prefix, how.mode) == 0) {
        if (how.changeOwner) {
            [[maybe_unused]] int ignored = chown(prefix, how.uid, how.gid);
        }
        return true;
    }
    if (errno == EEXIST && IsDirectory(prefix)) {
        return true;  // made by someone else meanwhile
    }
    KELO_ERR_SET(ERR_MKDIR_FAILED);
    return false;
}

// True when text holds nothing but slashes.
bool OnlySlashes(const char *text) {
    return text[std::strspn(text, "/")] == '\0';
}

}  // namespace

extern "C" int KELOFSMkdirP(const char *path, const char **end, int replace, uid_t uid, gid_t gid,
                            mode_t mode) {
    if (path == nullptr) {
        KELO_INVALID_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (*path == '\0') {
        KELO_INVALID_ARGUMENT("0 != *szPath");
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> copy(strdup(path));
    if (!copy) {
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    ExactModeScope modeScope(mode != kUnsetMode);
    Creation how{.replace = replace != 0,
                 .mode = mode != kUnsetMode ? mode : kDefaultMode,
                 .changeOwner = uid != kUnsetUid || gid != kUnsetGid,
                 .uid = uid != kUnsetUid ? uid : geteuid(),
                 .gid = gid != kUnsetGid ? gid : getegid()};

    char *text = copy.get();
    char *cursor = text[0] == '/' ? text + 1 : text;
    for (;;) {
        // The prefix ends at the next separator or at the end of the path.
        char *separator = strchrnul(cursor, '/');
        const char closing = *separator;
        *separator = '\0';
        const bool last = closing == '\0' || OnlySlashes(separator + 1);
        const bool made = MakeOne(text, last, how);
        *separator = closing;
        if (!made) {
            if (end != nullptr) {
                *end = path + (separator - text);
            }
            return -1;
        }
        // The end of the path, or a trailing separator, ends the walk.
        if (closing == '\0' || separator[1] == '\0') {
            break;
        }
        cursor = separator + 1;
    }
    if (end != nullptr) {
        *end = path + std::strlen(path);
    }
    return 0;
}
