/*
 * Reduces a file to a position, a sum of up to four bytes and a size that a later run can
 * recompute. Devices, FIFOs and empty files give constants, a symbolic link gives numbers from its
 * own length, and other files are opened and read. The outputs are written only on success.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/core.h"
#include "core/owners.h"
#include "updater/boot/checksum.h"

namespace {

constexpr int kSampleBytes = 4;

// Fixed samples of files whose bytes cannot be read as data.
struct FixedSample {
    long offset, sum;
};
constexpr FixedSample kBlockDeviceSample = {117, 2552};
constexpr FixedSample kCharDeviceSample = {130, 1814};
constexpr FixedSample kFifoSample = {51, 1824};
constexpr FixedSample kEmptyFileSample = {0, 2767};

// bound must be above zero, as the remainder divides by it; empty files have returned before the
// call.
long RandomBelow(long bound) {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != sizeof value) {
        value = static_cast<std::uint64_t>(random());
    }
    return static_cast<long>(value % static_cast<std::uint64_t>(bound));
}

int StoreFixed(const FixedSample &sample, long *position, long *sum, long *size) {
    *position = sample.offset;
    *sum = sample.sum;
    *size = 0;
    return 0;
}

}  // namespace

int CksumFileSample(const char *path, long *position, long *sum, long *size) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return ERR_STAT_FAILED;
    }
    if (S_ISBLK(st.st_mode)) {
        return StoreFixed(kBlockDeviceSample, position, sum, size);
    }
    if (S_ISCHR(st.st_mode)) {
        return StoreFixed(kCharDeviceSample, position, sum, size);
    }
    // Settled before the open, which would wait for a writer on a FIFO.
    if (S_ISFIFO(st.st_mode)) {
        return StoreFixed(kFifoSample, position, sum, size);
    }
    long fileSize = static_cast<long>(st.st_size);
    if (fileSize == 0) {
        return StoreFixed(kEmptyFileSample, position, sum, size);
    }
    // A negative position asks for a random offset. Otherwise it is size plus offset, as listed:
    // 140 for a file of 100 bytes gives 40.
    long offset = *position < 0 ? RandomBelow(fileSize) : *position - fileSize;
    if (offset < 0) {
        return CKSUM_ERR_OFFSET;
    }
    if (S_ISLNK(st.st_mode)) {
        *position = offset;
        *sum = offset;
        *size = fileSize;
        return 0;
    }
    kelo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return ERR_OPEN_FAILED;
    }
    // Near the end the window moves back so that it holds whole bytes of the file; the same
    // rule applied to the stored offset picks the same window again.
    if (fileSize <= offset + kSampleBytes - 1) {
        // With 10 bytes, offset 8 becomes 4; with 5 bytes, offset 3 would turn negative and
        // becomes 1 instead.
        if (offset < kSampleBytes) {
            offset = fileSize < kSampleBytes ? 0 : fileSize - kSampleBytes;
        } else {
            offset -= kSampleBytes;
        }
    }
    if (lseek(fd.get(), offset, SEEK_SET) == static_cast<off_t>(-1)) {
        return CKSUM_ERR_SEEK;
    }
    unsigned char bytes[kSampleBytes] = {};
    // A three-byte file is read whole, and the zeroed fourth byte adds nothing.
    long want = fileSize < kSampleBytes ? fileSize : kSampleBytes;
    long got = 0;
    while (got < want) {
        ssize_t n = read(fd.get(), bytes + got, static_cast<std::size_t>(want - got));
        if (n <= 0) {
            return ERR_READ_FAILED;
        }
        got += n;
    }
    *sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    *position = offset;
    *size = fileSize;
    return 0;
}
