// Owners for system resources: each releases what it holds when it goes out of scope, so
// no failure path leaks a descriptor, stream, directory handle or temporary file. C++ only;
// shared by the core library, the high-availability library and the updater.
#ifndef KELO_CORE_OWNERS_H
#define KELO_CORE_OWNERS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace kelo {

// Closes the descriptor; errno of the failure that led here survives the close.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes now and reports the close's own result (for output files, where it matters).
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

  private:
    int fd_ = -1;
};

class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *fp) : fp_(fp) {}
    UniqueFile(UniqueFile &&other) noexcept : fp_(other.release()) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { reset(); }

    FILE *get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE *release() { return std::exchange(fp_, nullptr); }
    void reset(FILE *fp = nullptr) {
        if (fp_ != nullptr) {
            int saved = errno;
            ::fclose(fp_);
            errno = saved;
        }
        fp_ = fp;
    }
    int close() { return fp_ != nullptr ? ::fclose(std::exchange(fp_, nullptr)) : 0; }

  private:
    FILE *fp_ = nullptr;
};

class UniqueDir {
  public:
    UniqueDir() = default;
    explicit UniqueDir(DIR *dir) : dir_(dir) {}
    UniqueDir(UniqueDir &&other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    UniqueDir &operator=(UniqueDir &&) = delete;
    ~UniqueDir() {
        if (dir_ != nullptr) {
            int saved = errno;
            ::closedir(dir_);
            errno = saved;
        }
    }

    DIR *get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

  private:
    DIR *dir_ = nullptr;
};

// Removes the file at a path when it goes out of scope, unless released: a temporary file
// never outlives the call that created it. The path text stays owned by the caller and must
// outlive the owner.
class ScopedUnlink {
  public:
    ScopedUnlink() = default;
    explicit ScopedUnlink(const char *path) : path_(path) {}
    ScopedUnlink(const ScopedUnlink &) = delete;
    ScopedUnlink &operator=(const ScopedUnlink &) = delete;
    ~ScopedUnlink() { reset(); }

    void reset(const char *path = nullptr) {
        if (path_ != nullptr) {
            int saved = errno;
            ::unlink(path_);
            errno = saved;
        }
        path_ = path;
    }
    // The file has been renamed away or handed on: nothing left to remove.
    void release() { path_ = nullptr; }

  private:
    const char *path_ = nullptr;
};

// A temporary file beside a target path, for replacing the target in one step: readers see
// the old file or the whole new one, never a part. The caller writes through Stream() (or
// straight to Fd() when nothing is buffered in the stream); Commit makes the content
// durable, gives the file its owner and mode and renames it over the target. The file is
// removed on every path that does not end in that rename.
class TempSibling {
  public:
    // Room for the name: the target path followed by the six characters that make it unique.
    static constexpr std::size_t kPathSize = 4096;
    static constexpr char kSuffix[] = ".XXXXXX";

    // What the new file gets before it becomes visible under the target's name; an unset
    // member stays as created (the process's owner, mode 0600).
    struct Attributes {
        std::optional<std::pair<uid_t, gid_t>> owner;
        std::optional<mode_t> mode;
    };

    // The step a commit stopped at.
    enum class Step { kDone, kSync, kOwner, kMode, kClose, kRename };

    TempSibling() = default;
    TempSibling(const TempSibling &) = delete;
    TempSibling &operator=(const TempSibling &) = delete;
    ~TempSibling() = default;  // the stream is closed before the file is removed

    // Creates the file in the target's directory, so that the rename stays on one file
    // system. False when it cannot be created; a target too long for the name is refused
    // rather than cut, since a cut name would put the file somewhere else. The target text
    // must outlive the owner.
    [[nodiscard]] bool Create(const char *target) {
        int n = std::snprintf(path_, sizeof path_, "%s%s", target, kSuffix);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_) {
            errno = ENAMETOOLONG;
            return false;
        }
        UniqueFd fd(mkostemp(path_, O_CLOEXEC));
        if (!fd) {
            return false;
        }
        unlink_.reset(path_);
        FILE *fp = fdopen(fd.get(), "w");
        if (fp == nullptr) {
            return false;
        }
        fd.release();
        fp_.reset(fp);
        target_ = target;
        return true;
    }

    FILE *Stream() const { return fp_.get(); }
    int Fd() const { return fp_ ? fileno(fp_.get()) : -1; }

    // Flush, sync to disk, owner, mode, close, rename, in this order: the content is on disk
    // before the name shows it, and the owner comes before the mode because changing the
    // owner clears the set-ID bits. Step::kDone when the target has been replaced.
    [[nodiscard]] Step Commit(const Attributes &attributes) {
        FILE *fp = fp_.get();
        int fd = fileno(fp);
        if (std::fflush(fp) != 0 || fsync(fd) != 0) {
            return Step::kSync;
        }
        if (attributes.owner &&
            fchown(fd, attributes.owner->first, attributes.owner->second) != 0) {
            return Step::kOwner;
        }
        if (attributes.mode && fchmod(fd, *attributes.mode) != 0) {
            return Step::kMode;
        }
        if (fp_.close() != 0) {
            return Step::kClose;
        }
        if (std::rename(path_, target_) != 0) {
            return Step::kRename;
        }
        unlink_.release();
        return Step::kDone;
    }

  private:
    char path_[kPathSize] = {};
    const char *target_ = nullptr;
    ScopedUnlink unlink_;  // declared before the stream: the stream is closed first
    UniqueFile fp_;
};

}  // namespace kelo

// ---- The stream of a pipe child -------------------------------------------------------------

#include "core/core.h"

namespace kelo {

// Owns a stream of TLIBCProcPopen: giving it up closes the stream and waits for the child,
// so no child is left unwaited and no pipe open on any path. errno survives the release.
class UniquePipe {
  public:
    UniquePipe() = default;
    explicit UniquePipe(FILE *stream) : stream_(stream) {}
    UniquePipe(UniquePipe &&other) noexcept : stream_(other.release()) {}
    UniquePipe &operator=(UniquePipe &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniquePipe(const UniquePipe &) = delete;
    UniquePipe &operator=(const UniquePipe &) = delete;
    ~UniquePipe() { reset(); }

    FILE *get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    FILE *release() { return std::exchange(stream_, nullptr); }
    void reset(FILE *stream = nullptr) {
        if (stream_ != nullptr) {
            int saved = errno;
            (void)TLIBCProcPclose(stream_);  // dropped on a failure path: its status is moot
            errno = saved;
        }
        stream_ = stream;
    }
    // Closes now and waits for the child: TLIBCProcPclose's result (the raw wait status, or
    // -1). Holding nothing gives -1: there is no child whose success it could report.
    int close() {
        return stream_ != nullptr ? TLIBCProcPclose(std::exchange(stream_, nullptr)) : -1;
    }

  private:
    FILE *stream_ = nullptr;
};

// Owns a string list of TLIBCSzListAlloc. The operations that grow a list may move it and
// take the list's address: they get address(), so the owner follows the move.
class UniqueSzList {
  public:
    explicit UniqueSzList(TLIBSzList *list = nullptr) : list_(list) {}
    UniqueSzList(const UniqueSzList &) = delete;
    UniqueSzList &operator=(const UniqueSzList &) = delete;
    ~UniqueSzList() { TLIBCSzListFree(list_); }

    TLIBSzList *get() const { return list_; }
    TLIBSzList *operator->() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }
    TLIBSzList **address() { return &list_; }

  private:
    TLIBSzList *list_ = nullptr;
};

}  // namespace kelo

#endif
