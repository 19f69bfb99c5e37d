// For the libraries built on the core (the high-availability library): the C++ helpers they
// share with it, so that they need none of its internal headers. C++ only; programs written
// in C use core.h alone.
#ifndef KELO_CORE_CORE_SUPPORT_H
#define KELO_CORE_CORE_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/core.h"
#include "core/owners.h"

// The pair's serial numbers come from the high-availability library, which is built on this
// one: the core declares the one function it calls instead of including that library's
// header. lib/ha defines it with the same C signature, and its source sees this declaration
// beside its own, so a mismatch does not compile; lib/ha's CMake file adds it to the link
// interface of kelocore, so every program that links kelocore links it too.
extern "C" int HAGetSerialNumber(int kind, char *out, int size);

namespace kelo {

// ---- Error state ---------------------------------------------------------------------------

// The error state names the source file without directory and extension
// ("file_get_key_value"), so the name is cut at compile time from __FILE_NAME__.
template <std::size_t N>
struct SourceStem {
    char text[N]{};
    constexpr SourceStem(const char (&name)[N]) {
        for (std::size_t i = 0; i + 1 < N && name[i] != '.'; ++i) {
            text[i] = name[i];
        }
    }
};

}  // namespace kelo

// Sets the calling thread's error state to code, naming the calling source file and line.
#define KELO_ERR_SET(code)                                                  \
    do {                                                                    \
        static constexpr ::kelo::SourceStem kKeloSourceStem(__FILE_NAME__); \
        TLIBCErrSet((code), kKeloSourceStem.text, __LINE__);                \
    } while (0)

namespace kelo {

// ---- Serial numbers ------------------------------------------------------------------------

// A serial number is at most 35 characters; the text buffer holds it and its zero.
inline constexpr std::size_t kSerialLength = 35;
inline constexpr std::size_t kSerialTextSize = kSerialLength + 1;

enum class SerialRead { Ok, OpenFailed, ReadFailed };

// Reads up to readSize bytes (at most kSerialTextSize) of a serial-number source into text,
// zeroed here, keeps at most kSerialLength characters and removes one trailing line break.
// The core's readers read exactly kSerialLength bytes; the pair library reads one more and
// drops it, so the text is the same and only a failing read of that extra byte differs.
// ReadSerialSource opens the source at path; ReadSerialFrom reads a descriptor the caller
// has opened, so that a fuzz target can feed it any text.
[[nodiscard]] inline SerialRead ReadSerialFrom(int fd, std::size_t readSize,
                                               char (&text)[kSerialTextSize]) {
    std::memset(text, 0, sizeof text);
    if (readSize > sizeof text) {
        readSize = sizeof text;
    }
    std::size_t total = 0;
    while (total < readSize) {
        ssize_t n = read(fd, text + total, readSize - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return SerialRead::ReadFailed;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    text[kSerialLength] = '\0';
    std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        text[length - 1] = '\0';
    }
    return SerialRead::Ok;
}

[[nodiscard]] inline SerialRead ReadSerialSource(const char *path, std::size_t readSize,
                                                 char (&text)[kSerialTextSize]) {
    std::memset(text, 0, sizeof text);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return SerialRead::OpenFailed;
    }
    return ReadSerialFrom(fd.get(), readSize, text);
}

// ---- Files that root trusts in world-writable directories --------------------------------

// Anyone may create a name under "/tmp": a file there counts only when it is a regular file
// owned by root, reached without a symbolic link.
inline bool IsRootsRegularFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

// True when the name itself (a symbolic link is not followed) is such a file.
inline bool RootsRegularFileExists(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0 && IsRootsRegularFile(st);
}

// Opens such a file for reading, or gives null (errno set). The check is made on the opened
// descriptor, so the name cannot be swapped between the check and the read; a FIFO in the
// file's place cannot hold the caller in the open.
inline UniqueFile OpenRootsRegularFile(const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return UniqueFile();
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return UniqueFile();
    }
    if (!IsRootsRegularFile(st)) {
        errno = EPERM;
        return UniqueFile();
    }
    UniqueFile fp(fdopen(fd.get(), "r"));
    if (fp) {
        fd.release();
    }
    return fp;
}

// TLIBCFileGetKeys on a stream the caller has opened (and checked).
int FileGetKeysFrom(FILE *in, const TLIBSzList *wanted, TLIBSzHash **hash, const char *separators);

}  // namespace kelo

#endif
