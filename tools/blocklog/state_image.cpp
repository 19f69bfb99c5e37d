/*
 * Builds an image in two layers: a copy of the starting image, cloned or copied extent by extent,
 * then the log data and zeroed ranges of the state's pieces on top. The base has to come first,
 * since making it replaces or resizes the whole output. Data is read and written at explicit
 * offsets, so the descriptors' own file positions don't matter. Failed steps throw through one
 * helper.
 */
#include "state_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/owners.h"

namespace blocklog {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Reports errno as it stands, so call it before anything else can overwrite the value.
[[noreturn]] void Fail(const std::string &path, const std::string &step) {
    throw std::runtime_error(path + ": cannot " + step + ": " + strerror(errno));
}

kelo::UniqueFd Open(const std::string &path, int flags) {
    kelo::UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) {
        Fail(path, "open");
    }
    return fd;
}

// Copies length bytes between the offsets, in the kernel where it can; the plain read and
// write otherwise (across file systems on older kernels, or where the call is missing).
void CopyRange(int from, off_t fromOffset, int to, off_t toOffset, std::uint64_t length,
               const std::string &path) {
    while (length > 0) {
        // The call advances both offsets itself and may copy less than asked, so the loop goes on
        // with what is left of length.
        ssize_t n =
            copy_file_range(from, &fromOffset, to, &toOffset,
                            static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The fallback copies one chunk through memory and moves the offsets by hand, as pread and
        // pwrite leave them alone. Its n then passes through the same checks as the kernel's
        // result.
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            std::vector<char> buffer(kChunk);
            n = pread(from, buffer.data(), std::min<std::uint64_t>(length, kChunk), fromOffset);
            if (n > 0 && pwrite(to, buffer.data(), static_cast<std::size_t>(n), toOffset) != n) {
                Fail(path, "write");
            }
            fromOffset += n > 0 ? n : 0;
            toOffset += n > 0 ? n : 0;
        }
        if (n <= 0) {
            Fail(path, n == 0 ? "copy (the source ends early)" : "copy");
        }
        length -= static_cast<std::uint64_t>(n);
    }
}

// The starting image's data extents only, so a sparse image stays sparse.
void CopyImage(int from, int to, off_t size, const std::string &path) {
    if (ioctl(to, FICLONE, from) == 0) {
        return;
    }
    // Cutting to 0 and growing to size leaves a single hole, so the stretches skipped below read
    // as zeroes.
    if (ftruncate(to, 0) != 0 || ftruncate(to, size) != 0) {
        Fail(path, "size");
    }
    off_t data = 0;
    while (data < size) {
        data = lseek(from, data, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                return;  // only a hole is left
            }
            Fail(path, "find data in the starting image");
        }
        off_t hole = lseek(from, data, SEEK_HOLE);
        // With no hole offset to go by, everything up to size is copied as data.
        if (hole < 0) {
            hole = size;
        }
        CopyRange(from, data, to, data, static_cast<std::uint64_t>(hole - data), path);
        data = hole;
    }
}

// Punching a hole makes the range read as zeroes without changing the file's size; where that
// fails, zeroes are written chunk by chunk.
void Zero(int fd, off_t offset, off_t length, const std::string &path) {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) {
        return;
    }
    const std::vector<char> zeroes(kChunk);
    while (length > 0) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(length, kChunk));
        if (pwrite(fd, zeroes.data(), n, offset) != static_cast<ssize_t>(n)) {
            Fail(path, "write zeroes");
        }
        offset += static_cast<off_t>(n);
        length -= static_cast<off_t>(n);
    }
}

}  // namespace

void WriteStateImage(const Log &log, const CutState &state, const std::string &start,
                     const std::string &out) {
    // Opened before out is truncated, so a missing starting image leaves an existing out
    // untouched.
    kelo::UniqueFd from = Open(start, O_RDONLY);
    struct stat st {};
    if (fstat(from.get(), &st) != 0) {
        Fail(start, "stat");
    }
    kelo::UniqueFd to = Open(out, O_RDWR | O_CREAT | O_TRUNC);
    CopyImage(from.get(), to.get(), st.st_size, out);
    kelo::UniqueFd logFd = Open(log.path, O_RDONLY);
    const off_t sectorSize = log.sectorSize;
    const SectorMap applied = Applied(log, state);
    for (const auto &[first, piece] : applied.Pieces()) {
        const Entry &entry = log.entries[piece.entry];
        const off_t offset = static_cast<off_t>(first) * sectorSize;
        const off_t length = static_cast<off_t>(piece.end - first) * sectorSize;
        if (offset + length > st.st_size) {
            // No system call failed here, so errno is set for the message.
            errno = EFBIG;
            Fail(out, "write entry " + std::to_string(entry.index) + " past the image's end");
        }
        if (entry.Is(kDiscard)) {
            Zero(to.get(), offset, length, out);
            continue;
        }
        // A later write may cover an entry's front, so a piece can begin inside it. With 512-byte
        // sectors, an entry at sector 2048 and a piece from 2052, the data starts 4 * 512 = 2048
        // bytes past dataOffset.
        const off_t source = static_cast<off_t>(entry.dataOffset) +
                             static_cast<off_t>(first - entry.sector) * sectorSize;
        CopyRange(logFd.get(), source, to.get(), offset, static_cast<std::uint64_t>(length), out);
    }
    // Closed here so the result can be checked: a write error may surface only at close.
    if (to.close() != 0) {
        Fail(out, "close");
    }
}

}  // namespace blocklog
