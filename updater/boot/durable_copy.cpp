#include "updater/boot/durable_copy.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/owners.h"

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// Writes all of in (from its start) to out: 0 or an errno.
int CopyData(int in, int out) {
    // The kernel copies without the data passing through here where it can; a file system
    // that cannot falls back to reads and writes.
    for (;;) {
        // Null offsets make the call use and advance both descriptors' own positions, so a
        // fallback after a partial copy carries on where this loop stopped.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, kBufferSize * 16, 0);
        if (n == 0) {
            return 0;
        }
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // Only errors that mean the call cannot serve these files lead to the fallback. Others,
        // such as ENOSPC, go back to the caller.
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
            return errno;
        }
        break;
    }
    char buffer[kBufferSize];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            // A write may take fewer bytes than asked, so the rest is offered again from done.
            ssize_t put = write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += put;
        }
    }
}

// Copies from into out and syncs out: 0 or an errno.
int CopyAndSync(const std::string &from, kelo::UniqueFd &out) {
    kelo::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return errno;
    }
    if (int err = CopyData(in.get(), out.get()); err != 0) {
        return err;
    }
    if (fsync(out.get()) != 0) {
        return errno;
    }
    // Some file systems report a failed write only at the close, so its result counts too.
    return out.close() == 0 ? 0 : errno;
}

// Only the permission bits are kept, so a set-user-ID bit is dropped. 0644 serves when neither
// file can be examined.
mode_t ModeFor(const std::string &from, const std::string &target) {
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 || stat(from.c_str(), &st) == 0) {
        return st.st_mode & 0777;
    }
    return 0644;
}

// Whether a file system of this type (statfs's f_type) writes a renamed file's entry with the
// file rather than with its directory: vfat (and msdos, which reports the same type).
bool EntryLivesWithTheFile(const struct statfs &fs) {
    return fs.f_type == MSDOS_SUPER_MAGIC;
}

}  // namespace

std::string UPDTTemporaryName(const std::string &dir, const std::string &name) {
    return dir + "/." + name + ".new";
}

int UPDTCopyToTemporary(const std::string &from, const std::string &temp,
                        const std::string &target) {
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    // O_EXCL makes the open fail if anything has taken the name since the unlink.
    kelo::UniqueFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            ModeFor(from, target)));
    if (!out) {
        return errno;
    }
    if (int err = CopyAndSync(from, out); err != 0) {
        unlink(temp.c_str());
        return err;
    }
    return 0;
}

int UPDTCopyInPlace(const std::string &from, const std::string &target) {
    kelo::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            ModeFor(from, target)));
    if (!out) {
        return errno;
    }
    return CopyAndSync(from, out);
}

int UPDTReplaceFile(const std::string &from, const std::string &target, bool *inPlace) {
    *inPlace = false;
    std::size_t slash = target.rfind('/');
    // For "/a/b" the temporary name is "/a/.b.new": the same directory, so the rename stays within
    // one file system.
    std::string temp = UPDTTemporaryName(target.substr(0, slash), target.substr(slash + 1));
    int err = UPDTCopyToTemporary(from, temp, target);
    if (err == 0) {
        if (rename(temp.c_str(), target.c_str()) == 0) {
            return 0;
        }
        err = errno;
        unlink(temp.c_str());
        return err;
    }
    // The failed copy has already removed its temporary file, so its space is free again for the
    // overwrite.
    if (err != ENOSPC && err != EDQUOT) {
        return err;
    }
    *inPlace = true;
    return UPDTCopyInPlace(from, target);
}

int UPDTSyncDirectory(const std::string &dir) {
    kelo::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    return fsync(fd.get()) == 0 ? 0 : errno;
}

int UPDTSyncRenames(const std::string &dir, const std::vector<std::string> &renamed) {
    kelo::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    struct statfs fs {};
    if (fstatfs(fd.get(), &fs) != 0) {
        return errno;
    }
    int first = 0;
    if (EntryLivesWithTheFile(fs)) {
        // The files before the directory: once a file's entry points at its new clusters, the
        // directory's changes may reach the disk in any order without losing the name.
        for (const std::string &path : renamed) {
            kelo::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            int err = !file ? errno : fsync(file.get()) != 0 ? errno : 0;
            first = first != 0 ? first : err;
        }
    }
    int err = fsync(fd.get()) == 0 ? 0 : errno;
    return first != 0 ? first : err;
}
