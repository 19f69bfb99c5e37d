#include "appliance_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kelosim::detail {

std::runtime_error Fail(const std::string &what) {
    return std::runtime_error("kelosim: " + what + ": " + strerror(errno));
}

void WriteWhole(const std::string &path, const std::string &content, mode_t mode) {
    kelo::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        throw Fail("cannot write " + path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) {
            throw Fail("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    fchmod(fd.get(), mode);
}

std::optional<std::string> ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Host paths such as "/bin" are symbolic links; a file laid under the link's name in the
// overlay's upper layer would hide the whole lower directory, so lay it at the target. The
// last name is not followed: a file laid at "/sbin/reboot", a link to systemctl on the host,
// replaces that link rather than systemctl.
std::string ResolveHostLinks(const std::string &path) {
    // A link's target may pass through links of its own ("/sbin/reboot" -> "/bin/systemctl").
    auto resolve = [](auto &self, const fs::path &dir, int depth) -> fs::path {
        fs::path resolved = "/";
        for (const auto &part : dir.relative_path()) {
            fs::path next = resolved / part;
            std::error_code ec;
            if (depth < 16 && fs::is_symlink(fs::symlink_status(next, ec))) {
                fs::path target = fs::read_symlink(next, ec);
                target = target.is_absolute() ? target : resolved / target;
                next = self(self, target.lexically_normal(), depth + 1);
            }
            resolved = next;
        }
        return resolved;
    };
    fs::path whole(path);
    return (resolve(resolve, whole.parent_path(), 0) / whole.filename()).string();
}

bool StartsWithDir(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

void LayFileAt(const fs::path &target, const FileSpec &file) {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::remove(target, ec);
    if (file.directory) {
        fs::create_directories(target);
        chmod(target.c_str(), file.mode | 0700);
    } else if (!file.symlinkTarget.empty()) {
        fs::create_symlink(file.symlinkTarget, target);
    } else if (!file.hostSource.empty()) {
        auto content = ReadWhole(file.hostSource);
        if (!content) {
            throw std::runtime_error("kelosim: cannot read " + file.hostSource);
        }
        WriteWhole(target, *content, file.mode);
    } else {
        WriteWhole(target, file.content, file.mode);
    }
    if (file.owner != 0 && lchown(target.c_str(), file.owner, file.owner) != 0) {
        throw Fail("lchown " + target.string());
    }
}

void LayFile(const std::string &base, const FileSpec &file) {
    LayFileAt(fs::path(base) / fs::path(file.path).relative_path(), file);
}

void MakeNode(const std::string &path, mode_t type, dev_t device) {
    unlink(path.c_str());
    if (mknod(path.c_str(), type | 0660, device) != 0) {
        throw Fail("mknod " + path);
    }
}

}  // namespace kelosim::detail
