#include "appliance_impl.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

constexpr const char kWorkDirPrefix[] = "kelosim-";
constexpr const char kKeptMarker[] = "kept";  // in a work directory KELOSIM_KEEP keeps

// An installed simulator's appliances keep their work directories here unless
// KELOSIM_WORKDIR says otherwise: its build tree may be gone, or belong to another build.
constexpr const char kInstalledWorkRoot[] = "/var/tmp/kelosim";

}  // namespace

bool detail::KeepWorkDir() {
    const char *keep = getenv("KELOSIM_KEEP");
    return keep != nullptr && *keep != '\0' && *keep != '0';
}

// A test killed outright leaves its work directory behind (its loop devices clear
// themselves); the next start removes every one whose appliance is gone: its lock is
// free. Kept ones stay for a look, and nothing not named as ours is touched.
void Appliance::Impl::SweepAbandonedWorkDirs(const std::string &root) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(root, ec)) {
        std::string name = entry.path().filename();
        if (name.rfind(kWorkDirPrefix, 0) != 0 || !entry.is_directory(ec) ||
            fs::exists(entry.path() / kKeptMarker, ec)) {
            continue;
        }
        kelo::UniqueFd dir(
            open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir && flock(dir.get(), LOCK_EX | LOCK_NB) == 0) {
            fs::remove_all(entry.path(), ec);
        }
    }
}

void Appliance::Impl::CreateWorkDir() {
    const char *base = getenv("KELOSIM_WORKDIR");
    std::string root = base != nullptr && *base != '\0' ? base
                       : Installed()                    ? kInstalledWorkRoot
                                                        : BuildDir() + "/sim-work";
    fs::create_directories(root);
    // The appliance's root is an overlay with its upper layer here, and overlayfs refuses
    // an upper layer on overlayfs (the usual root of a container) with a bare EINVAL.
    struct statfs where {};
    if (statfs(root.c_str(), &where) == 0 && where.f_type == OVERLAYFS_SUPER_MAGIC) {
        throw std::runtime_error(
            "kelosim: the work directory " + root +
            " lies on an overlay file system, which cannot hold the appliance's overlay; set "
            "KELOSIM_WORKDIR to a directory on another file system (a tmpfs or a disk)");
    }
    // Starts take turns, so no sweep sees a directory between its creation and its lock.
    kelo::UniqueFd turn(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!turn || flock(turn.get(), LOCK_EX) != 0) {
        throw Fail("cannot lock " + root);
    }
    SweepAbandonedWorkDirs(root);
    std::string tmpl = root + "/" + kWorkDirPrefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw Fail("cannot create a work directory under " + root);
    }
    work = tmpl;
    workLock.reset(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!workLock || flock(workLock.get(), LOCK_EX | LOCK_NB) != 0) {
        throw Fail("cannot lock " + work);
    }
    if (KeepWorkDir()) {
        WriteWhole(W(kKeptMarker), "", 0600);
    }
    for (const char *dir : {"upper", "owork", "root", "tmp", "run", "kernel", "images", "nodes",
                            "after", "state", "mnt", "sim"}) {
        fs::create_directories(W(dir));
    }
    chmod(W("tmp").c_str(), 01777);
    chmod(W("sim").c_str(), 01777);  // a program that drops root still reports
}

const std::string &Appliance::WorkDir() const {
    return impl_->work;
}

}  // namespace kelosim
