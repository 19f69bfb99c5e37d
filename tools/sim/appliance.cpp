/*
 * Runs a command as root in a simulated appliance made of namespaces, an overlay on the host's
 * root and file systems on loop devices. The constructor prepares a work directory with the
 * images, device nodes and laid files. Run forks a relay that enters the new namespaces and forks
 * the first process there; this one mounts the root, starts the command and leaves results as
 * files under "state", which Run reads back. Device contents are copied to "after" when the
 * command has ended. Impl holds the shared state, above all the device list and the mapping from
 * appliance paths to host paths.
 */
#include "appliance.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/owners.h"
#include "host_exec.h"
#include "loop_device.h"
#include "sim_paths.h"

namespace fs = std::filesystem;

namespace kelosim {

namespace {

// 4 << 20 is 4 MiB, asked for as the receive buffer of the log socket so that a burst of messages
// between two reads has room.
constexpr int kSyslogBufferBytes = 4 << 20;
// A longer datagram is cut to this length by recv, and the rest of it is lost.
constexpr std::size_t kDatagramMax = 8192;
constexpr const char kInstallFlag[] = "kelo_install_flag";
constexpr const char *kCommandPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The device nodes a program commonly opens: null, zero, full, random, urandom, tty.
struct CharNode {
    const char *name;
    unsigned major, minor;
};
constexpr CharNode kCharNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                   {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};

constexpr const char kWorkDirPrefix[] = "kelosim-";
constexpr const char kKeptMarker[] = "kept";  // in a work directory KELOSIM_KEEP keeps

// Unset, empty or beginning with "0" means no; anything else means yes, so "no" also keeps the
// directory.
bool KeepWorkDir() {
    const char *keep = getenv("KELOSIM_KEEP");
    return keep != nullptr && *keep != '\0' && *keep != '0';
}

// Takes the reason from errno, so it must be called before another call can change that value.
std::runtime_error Fail(const std::string &what) {
    return std::runtime_error("kelosim: " + what + ": " + strerror(errno));
}

void WriteWhole(const std::string &path, const std::string &content, mode_t mode) {
    kelo::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        throw Fail("cannot write " + path);
    }
    std::size_t done = 0;
    // write may accept only part of the data, so the loop goes on from where the last call
    // stopped. Empty content skips the loop and leaves an empty file.
    while (done < content.size()) {
        ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) {
            throw Fail("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode given to open is reduced by the umask and has no effect on a file that already
    // exists; fchmod sets the exact bits in both cases.
    fchmod(fd.get(), mode);
}

// No value means the file could not be opened, while an empty file gives an empty string. Run
// depends on this difference to tell a missing result from an empty one.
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
        // The walk goes one name at a time from the root. With "/bin" linked to "usr/bin", the
        // path "/bin/sh" becomes "/usr/bin/sh": the relative target is joined to the directory
        // that holds the link, and an absolute one starts again at the root.
        fs::path resolved = "/";
        for (const auto &part : dir.relative_path()) {
            fs::path next = resolved / part;
            std::error_code ec;
            // The depth limit of 16 ends the recursion when links point at each other; the name is
            // then kept as it stands.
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

// The character after the prefix must be a slash, so "/tmp" holds "/tmp" and "/tmp/a" but not
// "/tmpfile".
bool StartsWithDir(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

void LayFileAt(const fs::path &target, const FileSpec &file) {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    // An old entry is removed first, since writing through an existing symbolic link would change
    // the link's target instead of replacing the link. The error is ignored because there may be
    // nothing to remove, and a directory with content stays and is used again.
    fs::remove(target, ec);
    // The first kind that applies wins: directory, then link, then a copy of a host file, then the
    // literal content. A directory keeps full access for its owner whatever the mode says, so 0555
    // becomes 0755.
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
    // lchown changes a link itself and not the file it points to. Owner 0 needs no call, since the
    // simulator runs as root and creates files as that user.
    if (file.owner != 0 && lchown(target.c_str(), file.owner, file.owner) != 0) {
        throw Fail("lchown " + target.string());
    }
}

void LayFile(const std::string &base, const FileSpec &file) {
    // relative_path drops the leading slash. Joining an absolute path would discard base, and the
    // file would land in the host's own tree.
    LayFileAt(fs::path(base) / fs::path(file.path).relative_path(), file);
}

void MakeNode(const std::string &path, mode_t type, dev_t device) {
    // mknod fails on a name that exists, so an earlier node is taken away first.
    unlink(path.c_str());
    if (mknod(path.c_str(), type | 0660, device) != 0) {
        throw Fail("mknod " + path);
    }
}

void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data = {}) {
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
        0) {
        throw Fail("mount " + source + " on " + target);
    }
}

void BindReadOnly(const std::string &source, const std::string &target) {
    fs::create_directories(target);
    // A read-only bind needs two calls: the kernel ignores MS_RDONLY when a bind is first made and
    // takes it on the remount that follows.
    Mount(source, target, nullptr, MS_BIND | MS_REC);
    mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr);
}

// Runs fn in a child of its own mount namespace and waits; throws with the child's reason.
template <typename Fn>
void InPrivateMountNamespace(const std::string &errorFile, Fn fn) {
    pid_t pid = fork();
    if (pid < 0) {
        throw Fail("fork");
    }
    if (pid == 0) {
        try {
            // Making the mounts private after unshare keeps what fn mounts from spreading back to
            // the host where its root is shared. The mounts vanish with the child, even when fn
            // throws before it unmounts.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw Fail("unshare mount namespace");
            }
            fn();
            _exit(0);
        } catch (const std::exception &e) {
            // An exception cannot cross to the parent process, so its text goes through errorFile
            // and is thrown again there. _exit skips the exit handlers and the buffered output
            // copied from the parent.
            WriteWhole(errorFile, e.what(), 0600);
            _exit(1);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(ReadWhole(errorFile).value_or("kelosim: helper failed"));
    }
}

// For "<13>Jan  2 03:04:05 prog[12]: hello" the number 13 gives severity 5 and facility 8, the 16
// characters of the time stamp are skipped, the ident becomes "prog" without its process number,
// and the message is "hello". Parts that are missing are passed over, and text without ": "
// becomes the message as a whole.
SyslogLine ParseDatagram(const std::string &text) {
    SyslogLine line;
    std::size_t pos = 0;
    if (text.size() > 2 && text[0] == '<') {
        std::size_t close = text.find('>');
        if (close != std::string::npos) {
            int pri = atoi(text.substr(1, close - 1).c_str());
            line.severity = LOG_PRI(pri);
            line.facility = pri & LOG_FACMASK;
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " time stamp
    if (text.size() >= pos + 16 && text[pos + 3] == ' ' && text[pos + 6] == ' ' &&
        text[pos + 9] == ':' && text[pos + 15] == ' ') {
        pos += 16;
    }
    std::size_t sep = text.find(": ", pos);
    if (sep != std::string::npos) {
        line.ident = text.substr(pos, sep - pos);
        std::size_t bracket = line.ident.find('[');
        if (bracket != std::string::npos) {
            line.ident.resize(bracket);
        }
        line.message = text.substr(sep + 2);
    } else {
        line.message = text.substr(pos);
    }
    while (!line.message.empty() && line.message.back() == '\n') {
        line.message.pop_back();
    }
    return line;
}

// The stand-ins' records: the argument count, then the arguments, each field NUL-ended.
std::vector<std::vector<std::string>> ParseHostCalls(const std::string &records) {
    std::vector<std::vector<std::string>> calls;
    std::size_t pos = 0;
    // The bytes "2", "reboot", "-f", each ended by NUL, give one call with two arguments. A
    // missing NUL throws rather than returning a shortened call, so a record cut off in the middle
    // cannot pass for a complete one.
    auto field = [&]() {
        std::size_t end = records.find('\0', pos);
        if (end == std::string::npos) {
            throw std::runtime_error("kelosim: a cut record of host tool calls");
        }
        std::string text = records.substr(pos, end - pos);
        pos = end + 1;
        return text;
    };
    while (pos < records.size()) {
        int count = atoi(field().c_str());
        std::vector<std::string> call;
        for (int i = 0; i < count; ++i) {
            call.push_back(field());
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// A new network namespace has only a loopback device, and it is down.
void BringUpLoopback() {
    kelo::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock || ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
        throw Fail("read the flags of lo");
    }
    // The flags are read first and written back with one bit added, so the others stay as they
    // were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
        throw Fail("bring lo up");
    }
}

// SEM_INFO returns the highest index in use and SEM_STAT takes an index, not an id, returning the
// id. Unused slots fail and are skipped; a failed first call gives -1 and so an empty result. The
// call lists the sets of the caller's own IPC namespace, which is why the appliance's first
// process makes it.
std::vector<SemaphoreSet> ReadSemaphores() {
    std::vector<SemaphoreSet> sets;
    seminfo info{};
    int maxIndex = semctl(0, 0, SEM_INFO, reinterpret_cast<semid_ds *>(&info));
    for (int index = 0; index <= maxIndex; ++index) {
        semid_ds ds{};
        int id = semctl(index, 0, SEM_STAT, &ds);
        if (id < 0) {
            continue;
        }
        SemaphoreSet set;
        set.key = ds.sem_perm.__key;
        set.id = id;
        std::vector<unsigned short> values(ds.sem_nsems);
        if (!values.empty() && semctl(id, 0, GETALL, values.data()) == 0) {
            set.values.assign(values.begin(), values.end());
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

}  // namespace

std::string BuildDir() {
    return KELOSIM_BUILD_DIR;
}
std::string SourceDir() {
    return KELOSIM_SOURCE_DIR;
}

namespace {

// An installed simulator's appliances keep their work directories here unless
// KELOSIM_WORKDIR says otherwise: its build tree may be gone, or belong to another build.
constexpr const char kInstalledWorkRoot[] = "/var/tmp/kelosim";
constexpr const char kHostStandin[] = "kelosim_host_standin";

// This program's own path, as the kernel resolved it; empty when it cannot tell.
const fs::path &SelfPath() {
    static const fs::path self = [] {
        std::error_code ec;
        fs::path path = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : path;
    }();
    return self;
}

std::string InstalledHelperDir() {
    return (SelfPath().parent_path() / KELOSIM_INSTALLED_HELPERS).lexically_normal().string();
}

// A package puts the helpers beside its programs' folder, and its kelosim or kelorelease
// takes them from there even where a build tree is at hand (its own may be gone, or belong to
// another build). The tests and the demo run programs of the build tree, which has no such
// folder, and take the build's own.
bool Installed() {
    // The answer is worked out once, so the helpers' paths and the folders bound into the root
    // agree for the life of the process.
    static const bool installed = [] {
        std::error_code ec;
        return !SelfPath().empty() && fs::is_directory(InstalledHelperDir(), ec);
    }();
    return installed;
}

}  // namespace

std::string HelperProgram(const std::string &name) {
    if (Installed()) {
        return InstalledHelperDir() + "/" + name;
    }
    return name == kHostStandin ? KELOSIM_HOST_STANDIN : BuildDir() + "/tools/standins/" + name;
}

// Lines look like "nodev", a tab and "tmpfs", or just a tab and "ext4". The tab before the match
// makes it a whole name, so "fat" does not match "vfat". A type whose module is not loaded is not
// listed and counts as unsupported.
bool KernelSupports(const std::string &fsType) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > fsType.size() &&
            line.compare(line.size() - fsType.size(), fsType.size(), fsType) == 0 &&
            line[line.size() - fsType.size() - 1] == '\t') {
            return true;
        }
    }
    return false;
}

ApplianceSpec ApplianceSpec::Standard() {
    ApplianceSpec layout;
    // The factory partition is vfat where the kernel can mount it; some build kernels lack
    // vfat, and there it is ext2 like the boot partition.
    std::string factoryType = KernelSupports("vfat") ? "vfat" : "ext2";
    layout.bootPartitions = {{"keloboot1", factoryType, 16, {}}, {"keloboot2", "ext2", 16, {}}};
    // The partitions' names stay empty because AddDisk makes them from the disk's name and a
    // number. The second one has no file-system type and is left unformatted.
    layout.systemDisk = DiskSpec{"sda", {{"", "ext4", 48, {}}, {"", "", 8, {}}}};
    layout.volumes = {VolumeSpec{}};
    layout.files.push_back(
        {.path = "/usr/bin/cksum", .hostSource = HelperProgram("cksum"), .mode = 0755});
    // "/sbin" is a link to "/usr/sbin" on the host: lay the file at the link's target.
    layout.files.push_back(
        {.path = "/usr/sbin/sfdisk", .hostSource = HelperProgram("sfdisk"), .mode = 0755});
    return layout;
}

bool RunResult::Exited() const {
    return !timedOut && WIFEXITED(waitStatus);
}
int RunResult::ExitCode() const {
    // -1 stands for a timeout or an end by signal; a real exit code lies between 0 and 255, so the
    // two cannot be confused.
    return Exited() ? WEXITSTATUS(waitStatus) : -1;
}

// A negative severity takes every line; otherwise the severity must be equal, so asking for errors
// does not bring the more serious ones too.
std::vector<std::string> RunResult::Messages(int severity) const {
    std::vector<std::string> result;
    for (const auto &line : syslog) {
        if (severity < 0 || line.severity == severity) {
            result.push_back(line.message);
        }
    }
    return result;
}

bool RunResult::Logged(const std::string &text, int severity) const {
    for (const auto &message : Messages(severity)) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The loop devices are owned by loops, while an entry of devices carries just their numbers and
// nodes, so the entries are usable only as long as loops is not cleared.
struct Appliance::Impl {
    // A file system on a loop device (or a tmpfs volume) of the appliance.
    struct Device {
        std::string name;  // appliance node is "/dev/<name>"; after-run copy dir name
        std::string fsType;
        std::uint64_t sizeMiB = 0;
        std::string hostNode;  // node outside the appliance, for populating and copying
        dev_t number = 0;
        bool block = true;       // false: a tmpfs volume
        std::string mountPoint;  // volumes only
        bool readOnly = false;
    };

    ApplianceSpec layout;
    std::string work;
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::vector<Device> devices;
    kelo::UniqueFd syslogSocket;
    kelo::UniqueFd installFlag;  // the kernel's side of the install flag, when simulated
    kelo::UniqueFd workLock;     // held while the appliance lives
    long installFlagCount = 0;

    std::string W(const std::string &rel) const { return work + "/" + rel; }

    // A test killed outright leaves its work directory behind (its loop devices clear
    // themselves); the next start removes every one whose appliance is gone: its lock is
    // free. Kept ones stay for a look, and nothing not named as ours is touched.
    static void SweepAbandonedWorkDirs(const std::string &root) {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(root, ec)) {
            std::string name = entry.path().filename();
            if (name.rfind(kWorkDirPrefix, 0) != 0 || !entry.is_directory(ec) ||
                fs::exists(entry.path() / kKeptMarker, ec)) {
                continue;
            }
            // O_NOFOLLOW refuses a link that bears the prefix. LOCK_NB makes the lock of a living
            // appliance fail at once, and its directory is then left alone; the kernel drops a
            // lock when the last process holding its descriptor ends.
            kelo::UniqueFd dir(
                open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir && flock(dir.get(), LOCK_EX | LOCK_NB) == 0) {
                fs::remove_all(entry.path(), ec);
            }
        }
    }

    void CreateWorkDir() {
        const char *base = getenv("KELOSIM_WORKDIR");
        // KELOSIM_WORKDIR comes first when it is set and not empty, then the fixed folder of an
        // installed simulator, then the build tree.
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
        // The lock is taken while turn is still held, and the descriptor stays in the object. turn
        // is released when this function returns; by then the directory is locked and, where
        // wanted, marked as kept, so the next start's sweep passes it by.
        workLock.reset(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!workLock || flock(workLock.get(), LOCK_EX | LOCK_NB) != 0) {
            throw Fail("cannot lock " + work);
        }
        if (KeepWorkDir()) {
            WriteWhole(W(kKeptMarker), "", 0600);
        }
        // "upper" and "owork" are the overlay's two writable folders, and overlayfs wants both on
        // the same file system, which one work directory gives.
        for (const char *dir : {"upper", "owork", "root", "tmp", "run", "kernel", "images", "nodes",
                                "after", "state", "mnt", "sim"}) {
            fs::create_directories(W(dir));
        }
        // The umask would trim the bits of a new directory, so they are set afterwards; the
        // leading 1 lets users delete only their own files there.
        chmod(W("tmp").c_str(), 01777);
        chmod(W("sim").c_str(), 01777);  // a program that drops root still reports
    }

    // The path may be an image file or the node of a partition. An empty type leaves it
    // unformatted, and a type not handled here throws. -F is needed because mkfs for the ext types
    // asks before it formats a plain file.
    std::string FormatImage(const std::string &path, const std::string &fsType,
                            const std::string &label) {
        if (fsType == "vfat") {
            RunHostTool({"mkfs.vfat", "-n", label, path});
        } else if (fsType == "ext2" || fsType == "ext3" || fsType == "ext4") {
            RunHostTool({"mkfs." + fsType, "-F", "-q", "-L", label, path});
        } else if (!fsType.empty()) {
            throw std::runtime_error("kelosim: unknown file-system type " + fsType);
        }
        return path;
    }

    std::string MakeImage(const std::string &name, std::uint64_t sizeMiB) {
        std::string image = W("images/" + name + ".img");
        kelo::UniqueFd fd(open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // sizeMiB << 20 turns MiB into bytes, 16 into 16777216. The file is sparse and takes disk
        // space only where something is written.
        if (!fd || ftruncate(fd.get(), static_cast<off_t>(sizeMiB << 20)) != 0) {
            throw Fail("cannot create image " + image);
        }
        return image;
    }

    void AddLoopFileSystem(const PartitionSpec &part, bool isVolume, const VolumeSpec *vol) {
        Device dev;
        dev.name = part.name;
        dev.fsType = part.fsType;
        dev.sizeMiB = part.sizeMiB;
        if (isVolume) {
            dev.mountPoint = vol->mountPoint;
            dev.readOnly = vol->readOnly;
        }
        // A tmpfs has no image to keep its content between runs, so its files live in its "after"
        // folder. SetUpRoot copies them into a writable volume at the start of a run, and CopyOut
        // brings the content back at the end.
        if (part.fsType == "tmpfs") {
            dev.block = false;
            fs::create_directories(W("after/" + dev.name));
            for (const auto &file : part.files) {
                LayFile(W("after/" + dev.name), file);
            }
            devices.push_back(dev);
            return;
        }
        std::string image = MakeImage(part.name, part.sizeMiB);
        FormatImage(image, part.fsType, part.name);
        loops.push_back(std::make_unique<LoopDevice>(image, false));
        dev.number = loops.back()->Device();
        dev.hostNode = W("nodes/" + part.name);
        MakeNode(dev.hostNode, S_IFBLK, dev.number);
        devices.push_back(dev);
        Populate(devices.back(), part.files);
    }

    // Places are worked out in sectors of 512 bytes, 2048 to the MiB. Partitions of 48 and 8 MiB
    // start at sectors 2048 and 100352, and the second ends at 116736, which is 57 MiB; with one
    // spare MiB at the end the image gets 58.
    void AddDisk(const DiskSpec &disk) {
        // Partitions follow each other on whole MiB from 1 MiB on, the usual alignment, unless
        // a partition gives its own place; a logical partition leaves a MiB for its boot
        // record before it.
        constexpr std::uint64_t kMiB = 1 << 20, kSector = 512, kMiBSectors = kMiB / kSector;
        struct Placed {
            std::uint64_t start, sectors;
            int number;  // 0 for an extended partition
        };
        std::vector<Placed> placed;
        std::uint64_t next = kMiBSectors, end = kMiBSectors;
        int primary = 0, logical = 4;
        bool inExtended = false;
        std::string script = "label: dos\n";
        for (const auto &part : disk.partitions) {
            bool extended = part.typeId == "5" || part.typeId == "f" || part.typeId == "85";
            std::uint64_t start = part.startSector;
            if (start == 0) {
                start = (next + kMiBSectors - 1) / kMiBSectors * kMiBSectors;
                if (inExtended) {
                    start += kMiBSectors;
                }
            }
            std::uint64_t sectors = part.sectors != 0 ? part.sectors : part.sizeMiB * kMiBSectors;
            script += "start=" + std::to_string(start) + ", size=" + std::to_string(sectors) +
                      ", type=" + part.typeId + (part.bootable ? ", bootable" : "") + "\n";
            // Primary numbers count from 1 and logical ones from 5. A primary, an extended and a
            // logical partition get 1, none and 5; the extended one still uses up number 2. Once
            // an extended partition has been seen, each later one is numbered as logical.
            placed.push_back({start, sectors, extended ? 0 : inExtended ? ++logical : ++primary});
            if (extended) {
                inExtended = true;
                ++primary;
                // The logical partitions lie inside the extended one, so placing goes on from its
                // start and not from its end: with the extended at sector 4096, the first logical
                // one starts at 6144.
                next = start;
            } else {
                next = start + sectors;
            }
            // The furthest end counts, not the last one: the logical partitions may stop well
            // before the extended one around them does.
            end = std::max(end, start + sectors);
        }
        std::uint64_t totalMiB = (end + kMiBSectors - 1) / kMiBSectors + 1;
        std::string image = MakeImage(disk.name, totalMiB);
        // The table is written into the plain image before a loop device exists, so sfdisk is told
        // to leave the kernel out. The partitions are made known one at a time through
        // AddPartition below.
        RunHostTool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
        loops.push_back(std::make_unique<LoopDevice>(image, true));
        Device whole;
        whole.name = disk.name;
        whole.number = loops.back()->Device();
        whole.hostNode = W("nodes/" + disk.name);
        MakeNode(whole.hostNode, S_IFBLK, whole.number);
        devices.push_back(whole);
        for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
            // An extended partition is just a container, so it gets no device, no node and no file
            // system.
            if (placed[i].number == 0) {
                continue;
            }
            Device dev;
            dev.name = disk.name + std::to_string(placed[i].number);
            dev.fsType = disk.partitions[i].fsType;
            dev.sizeMiB = placed[i].sectors * kSector / kMiB;
            // Sectors become bytes here: a start at sector 2048 is an offset of 1048576.
            dev.number = loops.back()->AddPartition(placed[i].number, placed[i].start * kSector,
                                                    placed[i].sectors * kSector);
            dev.hostNode = W("nodes/" + dev.name);
            MakeNode(dev.hostNode, S_IFBLK, dev.number);
            FormatImage(dev.hostNode, dev.fsType, dev.name);
            devices.push_back(dev);
            Populate(devices.back(), disk.partitions[i].files);
        }
    }

    void Populate(const Device &dev, const std::vector<FileSpec> &files) {
        // A partition without a file system cannot be mounted, so files given for it are not laid.
        if (files.empty() || dev.fsType.empty()) {
            return;
        }
        std::string mnt = W("mnt/" + dev.name);
        fs::create_directories(mnt);
        // The mount is made in a child's own namespace, so it never shows on the host. A failure
        // there comes back as an exception with the child's text.
        InPrivateMountNamespace(W("state/populate-error"), [&] {
            Mount(dev.hostNode, mnt, dev.fsType.c_str(), 0);
            for (const auto &file : files) {
                LayFile(mnt, file);
            }
            sync();
            umount2(mnt.c_str(), 0);
        });
    }

    // Finds where on the host a path of the appliance is kept. "/tmp", "/run" and the kernel
    // folder have their own directories, and "/var/run/x" leads to the same file as "/run/x". A
    // path under a volume's mount point, or under "/dev/NAME/", leads into that device's "after"
    // folder, while the bare "/dev/NAME" does not. The rest goes to the overlay's upper layer,
    // with the host's directory links resolved.
    std::string RootPathFor(const std::string &path) const {
        if (StartsWithDir(path, "/tmp")) {
            return W("tmp") + path.substr(4);
        }
        if (StartsWithDir(path, "/run")) {
            return W("run") + path.substr(4);
        }
        if (StartsWithDir(path, "/var/run")) {
            return W("run") + path.substr(8);
        }
        if (StartsWithDir(path, "/proc/sys/kernel")) {
            return W("kernel") + path.substr(16);
        }
        for (const auto &dev : devices) {
            if (!dev.mountPoint.empty() && StartsWithDir(path, dev.mountPoint)) {
                return W("after/" + dev.name) + path.substr(dev.mountPoint.size());
            }
            std::string node = "/dev/" + dev.name;
            if (StartsWithDir(path, node) && path.size() > node.size()) {
                return W("after/" + dev.name) + path.substr(node.size());
            }
        }
        return W("upper") + ResolveHostLinks(path);
    }

    void LayRootFile(const FileSpec &file) { LayFileAt(RootPathFor(file.path), file); }

    // The sanitizers add a dot and the process number to the log path, which is why names are
    // matched by prefix and dot. A report makes the run fail even when the command returned 0.
    void ThrowOnSanitizerReports(const std::vector<std::string> &argv) const {
        std::string reports;
        for (const auto &entry : fs::directory_iterator(W("sim"))) {
            std::string name = entry.path().filename();
            if (name.rfind(std::string(kSanitizerReportPrefix) + ".", 0) == 0) {
                reports += "---- " + name + "\n" + ReadWhole(entry.path()).value_or("(unreadable)");
            }
        }
        if (!reports.empty()) {
            throw std::runtime_error("kelosim: a sanitizer reported during the run of " + argv[0] +
                                     "; the run fails whatever it returned:\n" + reports);
        }
    }

    void CreateSyslogSocket() {
        std::string path = W("devlog");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has to fit into the fixed array together with its closing NUL, so a path
        // exactly as long as the array is refused too.
        if (path.size() >= sizeof addr.sun_path) {
            throw std::runtime_error("kelosim: work directory path too long for a socket: " + path +
                                     " (set KELOSIM_WORKDIR to a shorter directory)");
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        syslogSocket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!syslogSocket ||
            bind(syslogSocket.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            throw Fail("cannot bind the syslog socket");
        }
        int size = kSyslogBufferBytes;
        // SO_RCVBUFFORCE may go beyond the system's limit for root. The result is not needed: on
        // failure the socket works on with its default size.
        setsockopt(syslogSocket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // Sending to the socket needs write permission on it, so a program that has dropped root
        // can still log.
        chmod(path.c_str(), 0666);
    }

    void DrainSyslog(std::vector<SyslogLine> &lines) {
        char buf[kDatagramMax];
        for (;;) {
            // An empty queue returns an error at once and ends the loop. An empty datagram returns
            // 0 and is kept as a line with no text.
            ssize_t n = recv(syslogSocket.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            lines.push_back(ParseDatagram(std::string(buf, static_cast<std::size_t>(n))));
        }
    }

    // ---- inside the appliance ------------------------------------------------------------

    void SetUpRoot() {
        std::string root = W("root");
        Mount("overlay", root, "overlay", 0,
              "lowerdir=/,upperdir=" + W("upper") + ",workdir=" + W("owork"));
        Mount(W("tmp"), root + "/tmp", nullptr, MS_BIND);
        Mount(W("run"), root + "/run", nullptr, MS_BIND);
        std::vector<std::string> binds = layout.hostBinds;
        if (Installed()) {
            // The host stand-in's links point here, on whatever file system it was installed.
            binds.push_back(InstalledHelperDir());
        } else {
            binds.push_back(BuildDir());
            binds.push_back(SourceDir());
        }
        // An overlay shows only the file system its lower directory is on and not what is mounted
        // below it, so these folders are bound in by name. Read-only keeps the command from
        // changing the host's copies.
        for (const auto &dir : binds) {
            BindReadOnly(dir, root + dir);
        }

        std::string dev = root + "/dev";
        // MS_NODEV is left out here, as the nodes made below would not open with it.
        Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=755");
        for (const auto &node : kCharNodes) {
            MakeNode(dev + "/" + node.name, S_IFCHR, makedev(node.major, node.minor));
            // MakeNode gives access to owner and group only; these devices must open for any user.
            chmod((dev + "/" + node.name).c_str(), 0666);
        }
        fs::create_directories(dev + "/pts");
        fs::create_directories(dev + "/shm");
        Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        fs::create_symlink("/proc/self/fd", dev + "/fd");
        fs::create_symlink("/proc/self/fd/0", dev + "/stdin");
        fs::create_symlink("/proc/self/fd/1", dev + "/stdout");
        fs::create_symlink("/proc/self/fd/2", dev + "/stderr");
        for (const auto &device : devices) {
            if (device.block) {
                MakeNode(dev + "/" + device.name, S_IFBLK, device.number);
            }
        }
        // A bind needs an existing target, so an empty file is put there for the socket to cover.
        // What the command logs to "/dev/log" then arrives at the socket that Run reads.
        WriteWhole(dev + "/log", "", 0666);
        Mount(W("devlog"), dev + "/log", nullptr, MS_BIND);
        fs::create_directories(root + kSimDirInside);
        Mount(W("sim"), root + kSimDirInside, nullptr, MS_BIND);

        Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        // "/proc/sys" reaches the host's kernel (drop_caches, sysrq ...); only the simulated
        // kernel folder on top stays writable.
        constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
        Mount(root + "/proc/sys", root + "/proc/sys", nullptr, MS_BIND);
        // A remount replaces the mount's flags, so those of proc are given again along with
        // read-only. The kernel folder is mounted after this step and is therefore not covered by
        // it.
        Mount("none", root + "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kProcFlags);
        Mount(W("kernel"), root + "/proc/sys/kernel", nullptr, MS_BIND);

        // Only the tmpfs volumes are mounted here. Those on block devices wait for StartCommand,
        // after its chroot, so that the mount table names them "/dev/NAME" as the appliance sees
        // them.
        for (const auto &device : devices) {
            if (!device.block && !device.mountPoint.empty()) {
                std::string mp = root + device.mountPoint;
                fs::create_directories(mp);
                Mount("tmpfs", mp, "tmpfs", device.readOnly ? MS_RDONLY : 0,
                      "size=" + std::to_string(device.sizeMiB) + "m");
                if (!device.readOnly) {
                    RunHostTool({"cp", "-a", W("after/" + device.name) + "/.", mp + "/"});
                }
            }
        }
    }

    [[noreturn]] void StartCommand(const std::vector<std::string> &argv, const RunOptions &opts,
                                   int outFd, int errFd) {
        try {
            if (chroot(W("root").c_str()) != 0 || chdir("/") != 0) {
                throw Fail("chroot");
            }
            for (const auto &device : devices) {
                if (device.block && !device.mountPoint.empty()) {
                    fs::create_directories(device.mountPoint);
                    Mount("/dev/" + device.name, device.mountPoint, device.fsType.c_str(),
                          device.readOnly ? MS_RDONLY : 0);
                }
            }
            if (chdir(opts.cwd.c_str()) != 0) {
                throw Fail("chdir " + opts.cwd);
            }
        } catch (const std::exception &e) {
            // Standard error is not redirected yet, so the text goes straight to errFd. Run sees
            // an exit code of 126 for a failed set-up and 127 for a program that cannot be
            // executed, as with a shell.
            dprintf(errFd, "%s\n", e.what());
            _exit(126);
        }
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // This comes after the dup2 calls because it closes outFd and errFd as well. Without it
        // the command could inherit the log socket, the work directory's lock or other descriptors
        // of the simulator.
        closefrom(STDERR_FILENO + 1);

        // The environment is built from nothing, so the host's variables do not reach the command,
        // apart from the sanitizer options passed on below.
        std::vector<std::string> env = {kCommandPath, "HOME=/root", "LANG=C"};
        // A report on the command's standard error would pass unseen by a test that does not
        // read it; in a file the simulator finds it after the run. The test command's own
        // options stay; the last log_path wins.
        std::string reports = std::string(kSimDirInside) + "/" + kSanitizerReportPrefix;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *value = getenv(name);
            std::string options =
                value != nullptr && *value != '\0' ? value + std::string(":") : "";
            env.push_back(std::string(name) + "=" + options + "log_path=" + reports);
        }
        if (const char *value = getenv("LSAN_OPTIONS")) {
            env.push_back(std::string("LSAN_OPTIONS=") + value);
        }
        for (const auto &[name, value] : opts.env) {
            env.push_back(name + "=" + value);
        }
        // These vectors hold pointers into the strings of argv, opts and env, so env must be
        // complete before they are filled; adding to it later could move the strings.
        std::vector<char *> args, envp;
        for (const auto &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        // The program to run stays argv[0] even when opts.argv0 changes the name it sees. execve
        // does not search PATH, so this has to be a path, and a relative one counts from opts.cwd.
        std::string path = argv[0];
        if (!opts.argv0.empty()) {
            args[0] = const_cast<char *>(opts.argv0.c_str());
        }
        for (const auto &entry : env) {
            envp.push_back(const_cast<char *>(entry.c_str()));
        }
        envp.push_back(nullptr);
        // An ignored signal stays ignored across execve, so the default is restored for the
        // command.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), args.data(), envp.data());
        dprintf(STDERR_FILENO, "kelosim: cannot execute %s: %s\n", path.c_str(), strerror(errno));
        _exit(127);
    }

    // The mount table as the program saw it, with paths inside the appliance's root. Without
    // it a test's check that nothing stays mounted would pass on an empty table.
    void CaptureMounts() {
        std::string out = W("state/mounts");
        pid_t pid = fork();
        if (pid < 0) {
            throw Fail("fork");
        }
        if (pid == 0) {
            // The output file is opened before chroot because its path exists only on the host's
            // side. The work is done in a child so that the first process keeps its own root for
            // CopyOut.
            kelo::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!fd || chroot(W("root").c_str()) != 0) {
                _exit(1);
            }
            kelo::UniqueFd in(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
            if (!in) {
                _exit(1);
            }
            char buf[4096];
            ssize_t n;
            while ((n = read(in.get(), buf, sizeof buf)) > 0) {
                if (write(fd.get(), buf, static_cast<std::size_t>(n)) != n) {
                    _exit(1);
                }
            }
            _exit(n == 0 ? 0 : 1);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error(
                "kelosim: cannot read the appliance's mount table after the run (did the "
                "command unmount /proc?)");
        }
    }

    void CopyOut() {
        for (const auto &device : devices) {
            std::string after = W("after/" + device.name);
            // A tmpfs lives only as long as its mount, so it must be copied while the first
            // process still holds the appliance's mounts.
            if (!device.block) {
                if (!device.mountPoint.empty()) {
                    fs::remove_all(after);
                    fs::create_directories(after);
                    RunHostTool({"cp", "-a", W("root") + device.mountPoint + "/.", after + "/"});
                }
                continue;
            }
            if (device.fsType.empty() || !KernelSupports(device.fsType)) {
                continue;  // nothing a test could read back through this kernel
            }
            std::string mnt = W("mnt/" + device.name);
            fs::create_directories(mnt);
            // The program may hold the same file system mounted; a second mount shares it,
            // and must ask for the same read-only state.
            Mount(device.hostNode, mnt, device.fsType.c_str(), device.readOnly ? MS_RDONLY : 0);
            // The old copy is removed first, so a file the command deleted does not linger from an
            // earlier run.
            fs::remove_all(after);
            fs::create_directories(after);
            RunHostTool({"cp", "-a", mnt + "/.", after + "/"});
            umount2(mnt.c_str(), MNT_DETACH);
        }
    }

    // The appliance's first process: lays out the root, starts the command, records what
    // the program left behind and ends, taking every process and mount of the appliance
    // with it.
    [[noreturn]] void InitMain(const std::vector<std::string> &argv, const RunOptions &opts,
                               int outFd, int errFd) {
        std::string errorFile = W("state/error");
        try {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw Fail("make mounts private");
            }
            SetUpRoot();
            BringUpLoopback();
            sethostname(layout.hostname.c_str(), layout.hostname.size());
            pid_t child = fork();
            if (child < 0) {
                throw Fail("fork");
            }
            if (child == 0) {
                StartCommand(argv, opts, outFd, errFd);
            }
            int status = 0, commandStatus = -1;
            // As process 1 of its namespace this one inherits orphans, so waitpid may return other
            // children first. They are reaped and ignored until the command itself ends; if
            // waiting fails, the status stays -1.
            for (;;) {
                pid_t done = waitpid(-1, &status, 0);
                if (done == child) {
                    commandStatus = status;
                    break;
                }
                if (done < 0 && errno != EINTR) {
                    break;
                }
            }
            // The table is taken before CopyOut, whose own mounts would otherwise appear in it,
            // and before the stray processes are killed.
            CaptureMounts();
            std::string sems;
            for (const auto &set : ReadSemaphores()) {
                sems += std::to_string(set.key) + " " + std::to_string(set.id);
                for (int value : set.values) {
                    sems += " " + std::to_string(value);
                }
                sems += "\n";
            }
            WriteWhole(W("state/semaphores"), sems, 0600);
            WriteWhole(W("state/status"), std::to_string(commandStatus), 0600);
            kill(-1, SIGKILL);  // stray children of the program; none outlives the appliance
            // Waiting goes on until no child is left, so nothing is still writing to the volumes
            // when CopyOut reads them.
            while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
            }
            CopyOut();
            _exit(0);
        } catch (const std::exception &e) {
            // Run looks at this file first and throws its text, so a failure in here reaches the
            // caller as an ordinary exception.
            WriteWhole(errorFile, e.what(), 0600);
            _exit(1);
        }
    }
};

Appliance::Appliance(ApplianceSpec layout) : impl_(std::make_unique<Impl>()) {
    if (geteuid() != 0) {
        throw std::runtime_error("kelosim: the simulated appliance needs root");
    }
    impl_->layout = std::move(layout);
    Impl &im = *impl_;
    im.CreateWorkDir();
    try {
        im.CreateSyslogSocket();
        for (const auto &[name, value] : im.layout.kernel) {
            WriteWhole(im.W("kernel/" + name), value, 0644);
        }
        const std::string flag = im.W(std::string("kernel/") + kInstallFlag);
        if (im.layout.kernel.count(kInstallFlag) != 0 ||
            im.layout.installFlag == ApplianceSpec::InstallFlag::Absent) {
            // The layout's own file, or none.
        } else if (im.layout.installFlag == ApplianceSpec::InstallFlag::Unwritable) {
            // Opens for writing as the kernel's file does; every write then fails.
            if (symlink("/dev/full", flag.c_str()) != 0) {
                throw Fail("symlink " + flag);
            }
        } else {
            // The kernel counts the "1" and "0" written to its install flag; a FIFO held open
            // here receives every write so the count can be kept in its place.
            if (mkfifo(flag.c_str(), 0644) != 0) {
                throw Fail("mkfifo " + flag);
            }
            // Opening a FIFO for both reading and writing does not block for want of a partner,
            // and the command's writes find a reader. O_NONBLOCK lets the read after the run stop
            // when the pipe is empty.
            im.installFlag.reset(open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (!im.installFlag) {
                throw Fail("open " + flag);
            }
        }
        if (im.layout.initrd) {
            fs::create_directories(im.W("upper/initrd"));
        } else if (access("/initrd", F_OK) == 0) {
            // The whiteout hides the host's own "/initrd" in the overlay, so the command finds
            // none when the layout asks for none.
            MakeNode(im.W("upper/initrd"), S_IFCHR, makedev(0, 0));  // overlay whiteout
        }
        for (const auto &part : im.layout.bootPartitions) {
            im.AddLoopFileSystem(part, false, nullptr);
        }
        if (im.layout.systemDisk) {
            im.AddDisk(*im.layout.systemDisk);
        }
        for (const auto &vol : im.layout.volumes) {
            // Only the last part of the device path becomes the name: "/dev/x1" gives "x1", from
            // which the image, the node and the "after" folder take their names.
            PartitionSpec part{fs::path(vol.device).filename(), vol.fsType, vol.sizeMiB, vol.files};
            im.AddLoopFileSystem(part, true, &vol);
        }
        // First, so that a file the layout lays at the same path takes the stand-in's place.
        for (const char *tool : {"/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe", "/sbin/reboot",
                                 "/sbin/poweroff", "/sbin/hwclock"}) {
            im.LayRootFile({.path = tool, .symlinkTarget = HelperProgram(kHostStandin)});
        }
        for (const auto &file : im.layout.files) {
            im.LayRootFile(file);
        }
    } catch (...) {
        // The destructor does not run for a half-built appliance.
        im.loops.clear();
        std::error_code ec;
        fs::remove_all(im.work, ec);
        throw;
    }
}

Appliance::~Appliance() {
    // The loop devices go first, since they still use the image files that are deleted with the
    // work directory.
    impl_->loops.clear();
    if (!KeepWorkDir()) {
        std::error_code ec;
        fs::remove_all(impl_->work, ec);
    }
}

const std::string &Appliance::WorkDir() const {
    return impl_->work;
}

long Appliance::InstallFlagCount() const {
    return impl_->installFlagCount;
}

RunResult Appliance::Run(const std::vector<std::string> &argv, const RunOptions &options) {
    Impl &im = *impl_;
    RunResult result;
    // Results of an earlier run are removed, or a run that fails early could be taken to have that
    // run's status. The "sim" folder is emptied too, so host calls and sanitizer reports belong to
    // this run.
    for (const char *name : {"state/error", "state/status", "state/mounts", "state/semaphores"}) {
        unlink(im.W(name).c_str());
    }
    for (const auto &entry : fs::directory_iterator(im.W("sim"))) {
        fs::remove_all(entry.path());
    }
    kelo::UniqueFd out(
        open(im.W("state/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kelo::UniqueFd err(
        open(im.W("state/stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) {
        throw Fail("cannot create output files");
    }
    pid_t parent = getpid();
    pid_t relay = fork();
    if (relay < 0) {
        throw Fail("fork");
    }
    if (relay == 0) {
        // The relay enters the new namespaces; its child is the appliance's first process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no signal would ever come; the changed
        // parent process shows this case.
        if (getppid() != parent) {
            _exit(1);
        }
        // A new PID namespace applies to children and not to the caller, hence the second fork:
        // that child is process 1, and when it ends the kernel kills whatever else runs in the
        // namespace.
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNET) != 0) {
            WriteWhole(im.W("state/error"),
                       std::string("kelosim: cannot create namespaces: ") + strerror(errno), 0600);
            _exit(1);
        }
        pid_t init = fork();
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int outFd = dup(out.get()), errFd = dup(err.get());
            im.InitMain(argv, options, outFd, errFd);
        }
        int status = 0;
        while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    // The descriptor becomes readable when the relay ends, which wakes poll at once. Where the
    // kernel cannot give one, poll watches the socket alone and the end is noticed within the 200
    // ms step.
    kelo::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, relay, 0)));
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool finished = false;
    while (!finished) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            // Killing the relay is enough: the first process asked for SIGKILL on its parent's
            // death, and its own end takes down the namespace.
            kill(relay, SIGKILL);
            break;
        }
        pollfd fds[2] = {{im.syslogSocket.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = poll(fds, pidfd ? 2 : 1, static_cast<int>(std::min<long long>(left, 200)));
        // The log is emptied while the command runs, since a full queue would block programs that
        // write to it.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            im.DrainSyslog(result.syslog);
        }
        int status;
        if (waitpid(relay, &status, WNOHANG) == relay) {
            finished = true;
        }
    }
    if (!finished) {
        int status;
        waitpid(relay, &status, 0);
    }
    // Messages queued between the last pass of the loop and the relay's end are still in the
    // socket and are fetched here.
    im.DrainSyslog(result.syslog);

    if (im.installFlag) {
        char buf[4096];
        ssize_t n;
        while ((n = read(im.installFlag.get(), buf, sizeof buf)) > 0) {
            result.installFlagWrites.append(buf, static_cast<std::size_t>(n));
        }
        for (char c : result.installFlagWrites) {
            // A "1" adds one, a "0" takes one away, and other characters such as line ends count
            // for nothing: "1", "1", "0" leave 1. The count carries over from run to run, while
            // installFlagWrites holds this run's writes alone.
            im.installFlagCount += c == '1' ? 1 : c == '0' ? -1 : 0;
        }
    }
    if (auto error = ReadWhole(im.W("state/error")); error && !error->empty()) {
        throw std::runtime_error(*error);
    }
    result.out = ReadWhole(im.W("state/stdout")).value_or("");
    result.err = ReadWhole(im.W("state/stderr")).value_or("");
    auto mounts = ReadWhole(im.W("state/mounts"));
    // A run stopped by the timeout may have been killed before its results were written, so
    // missing files are accepted for it alone.
    if (!mounts && !result.timedOut) {
        throw std::runtime_error("kelosim: the appliance's mount table after the run is missing");
    }
    result.mountsAfter = mounts.value_or("");
    if (auto status = ReadWhole(im.W("state/status"))) {
        // This is the raw status from waitpid, not the exit code: 256 means the command exited
        // with 1, which ExitCode works out.
        result.waitStatus = atoi(status->c_str());
    } else if (!result.timedOut) {
        throw std::runtime_error("kelosim: the appliance ended without a result");
    }
    std::istringstream sems(ReadWhole(im.W("state/semaphores")).value_or(""));
    std::string row;
    // A row "5 0 1 2" gives key 5, id 0 and the values 1 and 2. A set whose values could not be
    // read still gets its entry, with no values.
    while (std::getline(sems, row)) {
        std::istringstream fields(row);
        SemaphoreSet set;
        fields >> set.key >> set.id;
        int value;
        while (fields >> value) {
            set.values.push_back(value);
        }
        result.semaphoresAfter.push_back(set);
    }
    result.hostCalls =
        ParseHostCalls(ReadWhole(im.W("sim/") + kHostCallsFile).value_or(std::string()));
    im.ThrowOnSanitizerReports(argv);
    return result;
}

// A path in the upper layer that was never written leads to the host's own file. A removed one has
// a whiteout there, which lstat finds, so the host's file is not returned in its place. The other
// mappings never fall back: a missing file under "/tmp" is not looked for in the host's "/tmp".
std::string Appliance::HostPath(const std::string &path) const {
    std::string mapped = impl_->RootPathFor(path);
    if (StartsWithDir(mapped, impl_->W("upper"))) {
        struct stat st {};
        if (lstat(mapped.c_str(), &st) != 0) {
            return ResolveHostLinks(path);  // not written: the lower layer shows through
        }
    }
    return mapped;
}

std::optional<std::string> Appliance::ReadFile(const std::string &path) const {
    return ReadWhole(HostPath(path));
}

// A missing file and an empty one look the same here; use ReadFile or Exists to tell them apart.
std::string Appliance::ReadFileOrEmpty(const std::string &path) const {
    return ReadFile(path).value_or("");
}

bool Appliance::Exists(const std::string &path) const {
    std::string host = HostPath(path);
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) {
        return false;
    }
    // A character device 0:0 in the upper layer is an overlay whiteout: removed.
    return !(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) &&
             StartsWithDir(host, impl_->W("upper")));
}

void Appliance::WriteFile(const FileSpec &file) {
    impl_->LayRootFile(file);
}

// The device is given by its node or by its mount point. For a block device the file goes into the
// file system itself, which the next run mounts; for a tmpfs it goes into the "after" folder that
// a writable volume is filled from. The first match is taken, and a name that matches nothing
// throws.
void Appliance::WriteDeviceFile(const std::string &device, const FileSpec &file) {
    for (const auto &dev : impl_->devices) {
        if ("/dev/" + dev.name == device || dev.mountPoint == device) {
            if (!dev.block) {
                LayFile(impl_->W("after/" + dev.name), file);
            } else {
                impl_->Populate(dev, {file});
            }
            return;
        }
    }
    throw std::runtime_error("kelosim: no such device " + device);
}

}  // namespace kelosim
