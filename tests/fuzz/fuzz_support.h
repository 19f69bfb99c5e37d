// What the newer fuzz targets share: the failed check that keeps its input, and texts fed to
// the readers without touching a disk.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A failed check reports itself and aborts, so that libFuzzer keeps the input and a replay
// fails.
#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                \
        }                                                                           \
    } while (0)

namespace fuzz {

// A stream over a copy of the text, as a reader gets it from fopen.
class TextStream {
  public:
    explicit TextStream(const std::string &text) : copy_(text.begin(), text.end()) {
        copy_.push_back('\0');  // an empty text still has a buffer
        file_ = fmemopen(copy_.data(), text.size(), "r");
        FUZZ_CHECK(file_ != nullptr);
    }
    TextStream(const TextStream &) = delete;
    TextStream &operator=(const TextStream &) = delete;
    ~TextStream() { fclose(file_); }
    FILE *get() const { return file_; }

  private:
    std::vector<char> copy_;
    FILE *file_ = nullptr;
};

// A file in memory, reached through a descriptor or through its path under /proc, so that a
// reader that opens a path reads the text without any disk write.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    ~MemoryFile() { close(fd_); }
    int fd() const { return fd_; }
    const std::string &Path() const { return path_; }
    // Replaces the content; the descriptor's offset is back at the start.
    void Write(const std::string &content) const {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        FUZZ_CHECK(pwrite(fd_, content.data(), content.size(), 0) ==
                   static_cast<ssize_t>(content.size()));
        FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
    }

  private:
    int fd_;
    std::string path_;
};

// The lines of a text as getline hands them over: each with its line break, if any.
inline std::vector<std::string> Lines(const std::string &content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The first line as fgets takes it into a buffer of size bytes: up to and including the line
// break, at most size - 1 bytes.
inline std::string FirstFgetsLine(const std::string &content, std::size_t size) {
    std::size_t end = content.find('\n');
    end = end == std::string::npos ? content.size() : end + 1;
    return content.substr(0, end < size - 1 ? end : size - 1);
}

// The text as a C string sees it: up to its first zero byte.
inline std::string CString(const std::string &text) {
    return text.substr(0, text.find('\0'));
}

}  // namespace fuzz

#endif
