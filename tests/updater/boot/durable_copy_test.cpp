// The durable copies on one file system, where the kernel copies the data itself: every copy
// of an update crosses file systems (the volume, the boot partition, the system partition),
// so only here does the fast path run. Pure file operations in a private directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "updater/boot/durable_copy.h"

namespace fs = std::filesystem;

namespace {

// What the kernel copied for the program, through the test executable's wrapper of
// copy_file_range (linked with --wrap).
long long g_kernelCopied = 0;

}  // namespace

extern "C" ssize_t __real_copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset,
                                          size_t size, unsigned int flags);

extern "C" ssize_t __wrap_copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset,
                                          size_t size, unsigned int flags) {
    ssize_t copied = __real_copy_file_range(in, inOffset, out, outOffset, size, flags);
    if (copied > 0) {
        g_kernelCopied += copied;
    }
    return copied;
}

namespace {

// Bytes that never repeat at a fixed distance, so a piece copied twice or to the wrong place
// shows: several of the copy's chunks and a tail.
std::string Data(std::size_t size) {
    std::minstd_rand next(33);
    std::string data(size, '\0');
    for (char &c : data) {
        c = static_cast<char>(next() & 0xff);
    }
    return data;
}

std::string Read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The private directory, on the one file system of the host's temporary directory.
class DurableCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "durable-copy-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Each way of copying, with an old file longer than the new one at the target: the kernel
// copies every byte, and the result is the source byte for byte.
TEST_F(DurableCopy, OnOneFileSystemTheKernelCopiesEveryByte) {
    const std::string data = Data((5 << 19) + 1234);  // 2.5 MiB and a tail
    struct Case {
        const char *name;
        std::function<int(const std::string &from, const std::string &target)> copy;
        bool toTemporary;  // the copy lands at the temporary name, not the target's
    };
    const Case cases[] = {
        {"to the temporary name",
         [](const std::string &from, const std::string &target) {
             const fs::path at = target;
             return UPDTCopyToTemporary(from, UPDTTemporaryName(at.parent_path(), at.filename()),
                                        target);
         },
         true},
        {"a replacement through the temporary name",
         [](const std::string &from, const std::string &target) {
             bool inPlace = true;
             int err = UPDTReplaceFile(from, target, &inPlace);
             EXPECT_FALSE(inPlace);
             return err;
         },
         false},
        {"in place", UPDTCopyInPlace, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = dir_ / std::to_string(++n);
        fs::create_directory(dir);
        const fs::path from = dir / "from";
        const fs::path target = dir / "target";
        Write(from, data);
        Write(target, std::string(3 << 20, 'o'));
        g_kernelCopied = 0;
        ASSERT_EQ(c.copy(from, target), 0);
        EXPECT_EQ(g_kernelCopied, static_cast<long long>(data.size()));
        const fs::path written = c.toTemporary ? dir / ".target.new" : target;
        EXPECT_TRUE(Read(written) == data) << fs::file_size(written) << " bytes";
    }
}

}  // namespace
