// The files of an image, copied out by the host's own readers of the file system.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fs_verdict.h"
#include "host_program.h"

namespace blocklog {

namespace {

namespace fs = std::filesystem;

// A private directory for the copy, gone with its owner.
class ScratchDir {
  public:
    ScratchDir() {
        std::string name = (fs::temp_directory_path() / "blocklog-files-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch directory: " +
                                     std::string(strerror(errno)));
        }
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const fs::path &Path() const { return path_; }

  private:
    fs::path path_;
};

// debugfs says nothing but its banner when every file came out; it exits with 0 either way.
bool OnlyBanner(const std::string &output) {
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.rfind("debugfs ", 0) != 0) {
            ++lines;
        }
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines == 0;
}

Tree ReadTree(const fs::path &root) {
    Tree tree;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        const std::string name = "/" + fs::relative(item.path(), root).string();
        if (item.is_symlink()) {
            tree[name] = kLinkMarker + fs::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            tree[name + "/"] = "";
        } else if (item.is_regular_file()) {
            std::ifstream in(item.path(), std::ios::binary);
            tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

}  // namespace

Tree ExtractFiles(FsType type, const std::string &image) {
    ScratchDir scratch;
    const std::string into = scratch.Path().string();
    ProgramResult copy;
    bool copied;
    if (type == FsType::kVfat) {
        // The check of the image's geometry against a floppy's would refuse odd sizes.
        copy = RunProgram(
            {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-n", "-i", image, "::/", into});
        copied = copy.status == 0;
    } else {
        // debugfs splits its request into words itself; the quotes keep the path one.
        copy = RunProgram({"debugfs", "-R", "rdump / \"" + into + "\"", image});
        copied = copy.status == 0 && OnlyBanner(copy.output);
    }
    if (!copied) {
        throw std::runtime_error(image + ": cannot copy its files out (status " +
                                 std::to_string(copy.status) + "): " + FirstLines(copy.output, 5));
    }
    return ReadTree(scratch.Path());
}

}  // namespace blocklog
