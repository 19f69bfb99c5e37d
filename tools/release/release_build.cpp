/*
 * Builds a release directory from a key-value description, or explains in a list of refusals why
 * it cannot. Input problems are gathered in two rounds, first the description and the output's
 * place, then the input files and the version gate, and nothing is written until both rounds pass.
 * The release then takes shape in a temporary directory beside the output: files are copied, the
 * system is packed, VERSION and the checksum list are generated, and the result goes through the
 * release check. Only a synced directory that passed is renamed to the output name, so a failed
 * build leaves no output behind. The steps share state through the builder's fields and depend on
 * their order.
 */
#include "release_build.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "key_values.h"
#include "release_check.h"
#include "release_list.h"
#include "run_child.h"
#include "text_helpers.h"
#include "updater/base/version.h"
#include "updater/updater.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// These keys are copied into VERSION in this order. All but productversion are checked first; a
// missing productversion gives a line with an empty value.
const char *const kIdentity[] = {"unique",       "productversion", "majorversion",
                                 "minorversion", "buildphase",     "buildnumber"};
// Each name is both a key of the description and the file's name in the release, whatever the
// input file itself is called.
const char *const kRequiredFiles[] = {"zImage", "rd.gz", "grub_cksum.kelo", "updater"};
const char *const kOptionalFiles[] = {"vender",
                                      "indexdb.txz",
                                      "kelohdpack_img.txz",
                                      "sas_fw_upgrade_tool",
                                      "KeloBootLoader.efi",
                                      "grub.oldmodel",
                                      "GRUB_VER"};
// Keys that do not name a single file to copy under the key's own name. They are listed so that
// the check for unknown keys accepts them.
const char *const kOtherKeys[] = {"system",  "packages",  "texts",
                                  "markers", "installed", "extractsize"};
constexpr std::size_t kNameMax = 255;

// A name the checksum list and the updater's copies can carry: no blank, no line break.
bool CarriableName(const std::string &name) {
    // The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it
    // sooner.
    return !name.empty() && name.size() <= kNameMax &&
           std::none_of(name.begin(), name.end(), [](char c) {
               // isspace is undefined for negative values, which plain char can give for bytes
               // above 127, hence the cast.
               return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0';
           });
}

// Splits at any run of blanks. Empty text gives no words, so an absent "markers" or "installed"
// key makes the loops over it do nothing.
std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Works for directories as well as files: a read-only descriptor is enough for fsync, and a
// directory cannot be opened for writing.
bool SyncPath(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Removes a temporary directory on every way out unless kept.
class TemporaryDir {
  public:
    explicit TemporaryDir(std::string path) : path_(std::move(path)) {}
    ~TemporaryDir() {
        if (!kept_ && !path_.empty()) {
            // The error_code overload keeps a failed removal from throwing out of the destructor,
            // which would end the program.
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    // Two copies would both own the path, and the first one destroyed would delete the tree under
    // the other.
    TemporaryDir(const TemporaryDir &) = delete;
    TemporaryDir &operator=(const TemporaryDir &) = delete;
    void Keep() { kept_ = true; }
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
    bool kept_ = false;
};

// Carries out one build. Each step reports through Refuse and leaves its results in the fields for
// later steps, so an object serves for a single Build call.
class Builder {
  public:
    Builder(const std::string &description, const std::string &out,
            std::vector<std::string> *refusals, const std::string &updater)
        : description_(description), out_(out), refusals_(refusals), updater_(updater) {}

    // Checks within a round do not stop at the first problem, so the caller sees all of that
    // round's refusals together. The return between the rounds matters because Input needs base_
    // and values_ from a good description. The second one matters because Input returns an empty
    // path after a refusal, and Write would try to copy it.
    bool Build() {
        ReadDescription();
        CheckOutput();
        if (!refusals_->empty()) {
            return false;
        }
        ResolveInputs();
        CheckGate();
        if (!refusals_->empty()) {
            return false;
        }
        return Write();
    }

  private:
    void Refuse(const std::string &text) { refusals_->push_back(text); }

    // ---- What is asked for ----

    void ReadDescription() {
        char resolved[PATH_MAX];
        if (realpath(description_.c_str(), resolved) == nullptr || !fs::is_regular_file(resolved)) {
            Refuse(description_ + ": not a readable description");
            return;
        }
        // Taken from the resolved path, so base_ holds no links and Input can compare it as text
        // with other resolved paths.
        base_ = fs::path(resolved).parent_path().string();
        std::set<std::string> known(std::begin(kIdentity), std::end(kIdentity));
        known.insert(std::begin(kRequiredFiles), std::end(kRequiredFiles));
        known.insert(std::begin(kOptionalFiles), std::end(kOptionalFiles));
        known.insert(std::begin(kOtherKeys), std::end(kOtherKeys));
        // Every key must be one of ours: a misspelt one would be left out silently.
        for (const std::string &key : UnknownKeys(resolved, known)) {
            Refuse(description_ + ": unknown key \"" + key + "\"");
        }
        values_ = KnownValues(resolved, known);
        if (values_["unique"].empty()) {
            Refuse(description_ + ": unique: missing");
        }
        // CheckGate converts three of these with atoi, which would turn text that is no number
        // into 0 without complaint, so they are checked here.
        for (const char *key : {"majorversion", "minorversion", "buildphase", "buildnumber"}) {
            if (!IsDecimal(values_[key])) {
                Refuse(description_ + ": " + key + ": \"" + values_[key] + "\" is not a number");
            }
        }
        for (const char *key : kRequiredFiles) {
            // The updater may be left out of the description when the caller passed one. Wrapping
            // the literal in std::string makes this a comparison of text, not of pointers.
            if (values_[key].empty() && !(key == std::string("updater") && !updater_.empty())) {
                Refuse(description_ + ": " + key + ": required, not given");
            }
        }
        if (values_["system"].empty()) {
            Refuse(description_ + ": system: required, not given");
        }
        for (const std::string &marker : Words(values_["markers"])) {
            // A marker becomes a file at the top of the release, so "a/b" is refused: it would
            // name a place in a subdirectory.
            if (!CarriableName(marker) || marker.find('/') != std::string::npos) {
                Refuse(description_ + ": markers: \"" + marker + "\" is no file name");
            }
        }
    }

    void CheckOutput() {
        struct stat st {};
        // lstat does not follow links, so a dangling link at the output path also counts as
        // existing.
        if (lstat(out_.c_str(), &st) == 0) {
            Refuse(out_ + ": exists: a release is never built over anything");
        }
        // Made absolute first because a bare name such as "rel" has an empty parent path; this way
        // its parent is the current directory.
        fs::path parent = fs::absolute(out_).parent_path();
        if (!fs::is_directory(parent)) {
            Refuse(out_ + ": its directory does not exist");
        }
    }

    // An input by its description path: inside the description's tree, through links too.
    std::string Input(const std::string &key, bool directory) {
        const std::string &given = values_[key];
        // An absolute path in the description replaces base_ in this join. The check on the
        // resolved path below then decides whether it is acceptable.
        fs::path path = fs::path(base_) / given;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr) {
            Refuse(given + " (" + key + "): missing");
            return {};
        }
        std::string real = resolved;
        // The slash in the prefix keeps siblings out: with base_ "/work/rel",
        // "/work/rel-old/zImage" starts with base_ but not with "/work/rel/". Equality is allowed
        // so that a directory key can name the base directory itself.
        if (real != base_ && real.rfind(base_ + "/", 0) != 0) {
            Refuse(given + " (" + key + "): leaves the description's tree");
            return {};
        }
        if (directory ? !fs::is_directory(real) : !fs::is_regular_file(real)) {
            Refuse(given + " (" + key + "): not a " + (directory ? "directory" : "regular file"));
            return {};
        }
        return real;
    }

    void ResolveInputs() {
        for (const char *key : kRequiredFiles) {
            if (key == std::string("updater") && !updater_.empty()) {
                // Given to the builder itself: the program of this build, wherever it lies.
                if (!fs::is_regular_file(updater_)) {
                    Refuse(updater_ + " (updater): not a regular file");
                }
                // Exempt from the rule that inputs lie inside the description's tree. An updater
                // passed by the caller also wins over one named in the description.
                files_[key] = fs::absolute(updater_).string();
                continue;
            }
            files_[key] = Input(key, false);
        }
        for (const char *key : kOptionalFiles) {
            if (!values_[key].empty()) {
                files_[key] = Input(key, false);
            }
        }
        const std::string system = fs::path(base_) / values_["system"];
        // A directory is packed by Archive, while a file is taken as a ready tar archive. A path
        // that does not exist lands in the second branch, where Input refuses it as missing.
        if (fs::is_directory(system)) {
            systemTree_ = Input("system", true);
            CheckTree(systemTree_, "system", false);
        } else {
            systemTar_ = Input("system", false);
        }
        for (const char *key : {"packages", "texts"}) {
            if (!values_[key].empty()) {
                dirs_[key] = Input(key, true);
                CheckTree(dirs_[key], key, true);
            }
        }
    }

    // Links in a tree that lead out of it, and (for what the release carries as files) names
    // the list or the updater's copies cannot carry.
    void CheckTree(const std::string &root, const std::string &key, bool names) {
        // Input has already refused this directory, so a second message about it would add
        // nothing.
        if (root.empty()) {
            return;
        }
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path relative = fs::relative(it->path(), root);
            // Looking at the last component is enough, because the walk visits each directory on
            // the way down as an entry of its own.
            if (names && !CarriableName(it->path().filename().string())) {
                Refuse(values_[key] + "/" + relative.string() + " (" + key +
                       "): a name the checksum list cannot carry");
            }
            if (!it->is_symlink()) {
                continue;
            }
            fs::path target = fs::read_symlink(it->path(), ec);
            // An absolute target names the installed system's own file; a relative one must
            // stay inside the tree.
            if (target.is_absolute() && !names) {
                // Skipped for the system tree only. In the directories copied into the release an
                // absolute target goes on to the test below and is refused.
                continue;
            }
            fs::path joined = (relative.parent_path() / target).lexically_normal();
            if (target.is_absolute() || joined.empty() || *joined.begin() == "..") {
                Refuse(values_[key] + "/" + relative.string() + " (" + key +
                       "): a link that leaves the tree");
            }
        }
        if (ec) {
            Refuse(values_[key] + " (" + key + "): cannot be read: " + ec.message());
        }
    }

    // The installed systems the release must update: each through the updater's own gate.
    void CheckGate() {
        PatchVersionInfo patch{};
        patch.major = std::atoi(values_["majorversion"].c_str());
        patch.minor = std::atoi(values_["minorversion"].c_str());
        patch.build = std::atoi(values_["buildnumber"].c_str());
        // The patch and each installed system get their combined version from the same function,
        // so the gate compares like with like.
        patch.version = UPDTCombinedVersion(patch.major, patch.minor);
        for (const std::string &installed : Words(values_["installed"])) {
            int major = 0, minor = 0, build = 0;
            char end = '\0';
            // The trailing %c detects leftovers: "7.1-42" converts three items and passes, while
            // "7.1-42x" converts four and "7.1" only two, and both are refused.
            if (sscanf(installed.c_str(), "%d.%d-%d%c", &major, &minor, &build, &end) != 3) {
                Refuse(description_ + ": installed: \"" + installed +
                       "\" is not MAJOR.MINOR-BUILD");
                continue;
            }
            SystemVersionInfo system{};
            system.major = major;
            system.minor = minor;
            system.version = UPDTCombinedVersion(major, minor);
            system.build = build;
            const char *advice = nullptr;
            // Zero means the gate accepts the update. Any other code is reported with its advice,
            // which stays null unless the gate sets it.
            if (int code = UPDTUpgradeGateCode(system, patch, 0, 0, &advice); code != 0) {
                Refuse(description_ + ": installed " + installed + ": the updater refuses build " +
                       values_["buildnumber"] + " with " + std::to_string(code) +
                       (advice != nullptr ? std::string(" (") + advice + ")" : std::string()));
            }
        }
    }

    // ---- The release ----

    bool Write() {
        const std::string made = MakeBuildDir();
        if (made.empty()) {
            return false;
        }
        // Takes ownership straight after the directory is made, so every early return below
        // removes the partial release.
        TemporaryDir temp(made);
        const fs::path dir = temp.Path();
        if (!CopyFiles(dir) || !CopyDirectories(dir)) {
            return false;
        }
        WriteMarkers(dir);
        // The order is needed: Archive computes the extract size that WriteVersion writes, the
        // checksum list covers both hda1.tgz and VERSION, and the release check needs the finished
        // list. Nothing may change a listed file after WriteList.
        if (!Archive(dir) || !WriteVersion(dir) || !WriteList(dir) || !CheckBuilt(dir)) {
            return false;
        }
        if (!SyncTree(dir) || !TakeName(dir)) {
            return false;
        }
        // The directory now bears the output name, so there is nothing left under the temporary
        // one to remove.
        temp.Keep();
        // The rename is a change to the parent directory, so it is the parent that must be synced
        // for the new name to reach the disk.
        SyncPath(fs::absolute(out_).parent_path());
        return true;
    }

    // The directory the release is built in, beside the output so that the rename stays on
    // one file system; "" when it cannot be made.
    std::string MakeBuildDir() {
        // mkdtemp replaces the six X characters in place, so the string needs a writable buffer
        // and afterwards holds the real path, which is returned.
        std::string pattern = fs::absolute(out_).string() + ".partial-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Refuse(out_ + ": cannot make a temporary directory beside it: " + strerror(errno));
            return "";
        }
        return pattern;
    }

    // The programs executable by all, every other file readable by all.
    static fs::perms ReleaseMode(const std::string &name) {
        // The two modes are 0755 and 0644.
        return name == "updater" || name == "sas_fw_upgrade_tool"
                   ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec
                   : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
    }

    bool CopyFiles(const fs::path &dir) {
        std::error_code ec;
        for (const auto &[name, source] : files_) {
            fs::copy_file(source, dir / name, ec);
            if (ec) {
                Refuse(source + ": cannot be copied: " + ec.message());
                return false;
            }
            // Replaces whatever mode the copy took from its source, so the release does not depend
            // on how the inputs were checked out.
            fs::permissions(dir / name, ReleaseMode(name), ec);
        }
        return true;
    }

    bool CopyDirectories(const fs::path &dir) {
        std::error_code ec;
        for (const auto &[key, source] : dirs_) {
            // Links are copied as links; without copy_symlinks the copy would follow them and
            // duplicate their targets' content.
            fs::copy(source, dir / key,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec) {
                Refuse(source + ": cannot be copied: " + ec.message());
                return false;
            }
        }
        return true;
    }

    void WriteMarkers(const fs::path &dir) {
        for (const std::string &marker : Words(values_["markers"])) {
            // Opening the stream for writing creates the file, and closing it at once leaves it
            // empty: a marker's name is all it carries.
            std::ofstream(dir / marker).close();
        }
    }

    // The release's checksum list: a line for each file the updater takes from it.
    bool WriteList(const fs::path &dir) {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"zImage", "zImage"}, {"rd.gz", "rd.gz"}, {"grub_cksum.kelo", "grub_cksum.kelo"}};
        if (files_.count("vender") != 0) {
            // The release holds one file, vender, which is entered under both spellings.
            entries.push_back({"vendor", "vender"});
            entries.push_back({"vender", "vender"});
        }
        // The boot partition of a model that boots from eMMC takes the archive too.
        entries.push_back({"hda1.tgz", "hda1.tgz"});
        entries.push_back({"updater", "updater"});
        entries.push_back({"VERSION", "VERSION"});
        for (const char *name : {"KeloBootLoader.efi", "grub.oldmodel", "GRUB_VER"}) {
            if (files_.count(name) != 0) {
                entries.push_back({name, name});
            }
        }
        std::string error;
        if (!WriteChecksumList(dir, entries, false, &error)) {
            Refuse(error);
            return false;
        }
        return true;
    }

    // What the updater would refuse, the builder refuses: the release check on the result.
    bool CheckBuilt(const fs::path &dir) {
        // Findings become refusals. The earlier steps of Write have already returned on any
        // refusal of their own, so the list is empty when this loop starts.
        for (const std::string &finding : CheckRelease(dir)) {
            Refuse("the built release: " + finding);
        }
        return refusals_->empty();
    }

    // Every file and directory on the disk before the release takes its name.
    bool SyncTree(const fs::path &dir) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Links are passed over because open would follow them and sync the target, not the
            // link.
            if (!it->is_symlink() && !SyncPath(it->path())) {
                Refuse(it->path().string() + ": cannot be synced");
                return false;
            }
        }
        return true;
    }

    bool TakeName(const fs::path &dir) {
        // The walk in SyncTree visits what lies below the directory but not the directory itself,
        // so its own entries are synced here before the rename.
        if (!SyncPath(dir) || rename(dir.c_str(), out_.c_str()) != 0) {
            Refuse(out_ + ": the release cannot take its name: " + strerror(errno));
            return false;
        }
        return true;
    }

    // hda1.tgz: the system as an xz archive, the same bytes for the same tree (names in
    // order, owners and times fixed), compressed on as many threads as the machine has.
    bool Archive(const fs::path &dir) {
        // An intermediate file inside the build directory. A pipe into xz would not do, since the
        // size of the uncompressed archive is needed as well.
        const std::string tar = (dir / "system.tar").string();
        if (!systemTree_.empty()) {
            if (!RunChild({"/bin/tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                           "--mtime=@0", "--format=gnu", "-C", systemTree_, "-cf", tar, "."})) {
                Refuse(values_["system"] + " (system): tar failed");
                return false;
            }
        }
        const std::string source = systemTree_.empty() ? systemTar_ : tar;
        std::error_code ec;
        const auto bytes = fs::file_size(source, ec);
        if (ec) {
            Refuse(values_["system"] + " (system): cannot be read");
            return false;
        }
        // Rounded up to whole KB: 10241 bytes give (10241 + 1023) / 1024 = 11. This is the size of
        // the tar archive itself, headers and padding included.
        extractKB_ = static_cast<long long>((bytes + 1023) / 1024);
        // A declared extractsize is optional and acts only as a cross-check; VERSION gets the
        // computed value. The comparison is textual, so for 11 KB "11" matches and "011" does not.
        if (!values_["extractsize"].empty() &&
            values_["extractsize"] != std::to_string(extractKB_)) {
            Refuse(description_ + ": extractsize: " + values_["extractsize"] +
                   " KB declared, the system archive extracts to " + std::to_string(extractKB_) +
                   " KB");
            return false;
        }
        // Multi-threaded output does not depend on the number of threads (at least two).
        const long threads = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
        // With -c xz leaves its input in place, which matters when the input is the archive named
        // in the description and not the intermediate one.
        if (!RunChild({"/usr/bin/xz", "-6", "-T", std::to_string(threads), "--block-size=16MiB",
                       "-c", "--", source},
                      {.newFile = (dir / "hda1.tgz").string()})) {
            Refuse(values_["system"] + " (system): xz failed");
            return false;
        }
        // Must go before the directory becomes the release. When the system came as a ready
        // archive there is no such file, and removing a missing file is not an error.
        fs::remove(tar, ec);
        return true;
    }

    bool WriteVersion(const fs::path &dir) {
        long long packagesBytes = 0;
        if (dirs_.count("packages") != 0) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dirs_["packages"], ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file()) {
                    // Bytes are summed over all files and rounded once at the end: two files of
                    // 100 bytes count as 1 KB, not 2. Without packages the result is 0.
                    packagesBytes += static_cast<long long>(it->file_size());
                }
            }
        }
        // Sizes in KB in the order of the payload names below. A payload that is not part of the
        // release keeps 0.
        long long sizes[2] = {0, 0};
        const char *payloads[2] = {"indexdb.txz", "kelohdpack_img.txz"};
        for (int i = 0; i < 2; ++i) {
            if (files_.count(payloads[i]) != 0) {
                // Reads the copy in the build directory, so CopyFiles must have run before.
                long long bytes = XzUncompressedSize((dir / payloads[i]).string());
                if (bytes < 0) {
                    Refuse(values_[payloads[i]] + " (" + payloads[i] + "): not an xz file");
                    return false;
                }
                sizes[i] = (bytes + 1023) / 1024;
            }
        }
        std::ostringstream version;
        for (const char *key : kIdentity) {
            version << key << "=\"" << values_[key] << "\"\n";
        }
        version << "extractsize=\"" << extractKB_ << "\"\n"
                << "packageextractsize=\"" << (packagesBytes + 1023) / 1024 << "\"\n"
                << "indexdbextractsize=\"" << sizes[0] << "\"\n"
                << "kelohdpackimgextractsize=\"" << sizes[1] << "\"\n";
        std::ofstream out(dir / "VERSION");
        out << version.str();
        // Closed before the test because buffered data may be written only now; a full disk would
        // otherwise go unnoticed.
        out.close();
        if (!out) {
            Refuse((dir / "VERSION").string() + ": cannot be written");
            return false;
        }
        return true;
    }

    std::string description_;
    std::string out_;
    // Owned by the caller; it must not be null and must outlive the builder.
    std::vector<std::string> *refusals_;
    // Empty when the updater is to come from the description.
    std::string updater_;
    // The description's directory with links resolved, set by ReadDescription.
    std::string base_;
    // Read with operator[], which yields an empty string for a key that was not given, so a
    // missing key and an empty value are treated alike.
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> files_;  // release name -> input
    std::map<std::string, std::string> dirs_;   // "packages", "texts" -> input
    // Once the inputs are resolved exactly one of systemTree_ and systemTar_ is set, and Archive
    // tells by systemTree_ being empty that a ready archive was given.
    std::string systemTree_;
    std::string systemTar_;
    // Set by Archive and read by WriteVersion.
    long long extractKB_ = 0;
};

}  // namespace

// Returns true once the release stands under its output name; on false the list holds the reasons.
// Refusals left from an earlier call are cleared first, since the builder takes a non-empty list
// as a failure of this build.
bool BuildRelease(const std::string &description, const std::string &out,
                  std::vector<std::string> *refusals, const std::string &updater) {
    refusals->clear();
    return Builder(description, out, refusals, updater).Build();
}

}  // namespace release
