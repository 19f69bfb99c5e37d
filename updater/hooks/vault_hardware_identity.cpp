// The hardware identity the vault keys are derived from: the serial number, the internal
// network interfaces' addresses and the processor. Each piece is a hash, so the identity
// itself never leaves these functions, and what was read of it is wiped before they return.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/owners.h"
#include "updater/hooks/key_vault.h"
#include "updater/hooks/vault_secret.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

constexpr char kDefaultsConf[] = "/etc.defaults/keloinfo.conf";
constexpr char kYes[] = "yes";
// "yes", its terminating zero and one byte more: a longer value does not fit, so it is not
// "yes" either.
constexpr int kFlagValueSize = 5;
constexpr int kSerialSize = 36;  // the query's 35 characters and a terminating zero

constexpr unsigned kMinInterfaces = 1;
constexpr unsigned kMaxInterfaces = 65535;
constexpr std::size_t kMacDigits = 12;
constexpr std::size_t kMacLineSize = kMacDigits + 1;  // the digits and a line break
constexpr std::size_t kMacBytes = 6;

// Only the clock and bogomips lines of /proc/cpuinfo change while the system runs.
constexpr const char *kVolatileCpuLines[] = {"cpu MHz\t\t:", "bogomips\t:"};

constexpr unsigned kCpuSignatureLeaf = 1;
constexpr unsigned kCpuBrandLeaf = 0x80000002;
constexpr unsigned kCpuBrandLeaves = 3;
constexpr std::size_t kCpuBrandSize = 48;

bool HashLengthAllowed(std::size_t length) {
    return length >= crypto_generichash_BYTES_MIN && length <= crypto_generichash_BYTES_MAX;
}

// A hash of several parts, its state wiped whatever happens: the state holds what the parts
// were made of.
class PieceHash {
  public:
    explicit PieceHash(std::size_t length)
        : ok_(crypto_generichash_init(&state_, nullptr, 0, length) == 0), length_(length) {}
    PieceHash(const PieceHash &) = delete;
    PieceHash &operator=(const PieceHash &) = delete;
    ~PieceHash() = default;

    void Update(const void *data, std::size_t size) {
        ok_ = ok_ && crypto_generichash_update(&state_, static_cast<const unsigned char *>(data),
                                               size) == 0;
    }
    [[nodiscard]] bool Final(unsigned char *out) {
        return ok_ && crypto_generichash_final(&state_, out, length_) == 0;
    }

  private:
    crypto_generichash_state state_{};
    vault::ScopedWipe<crypto_generichash_state> wipe_{state_};
    bool ok_;
    std::size_t length_;
};

// The extended-model serial is asked for only when the factory defaults say "yes" exactly:
// any other spelling names a model whose vault was sealed with the plain serial.
bool UsesExtendedSerial() {
    char value[kFlagValueSize] = {};
    return TLIBCFileGetKeyValue(kDefaultsConf, kSupportXaKey, value, sizeof value, 0) > 0 &&
           std::strcmp(value, kYes) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One line of the address file into its six bytes: twelve hexadecimal digits and a line
// break, nothing else (no sign, blank or "0x" that a looser parser would let through).
bool ParseMacLine(const char *line, unsigned char *mac) {
    if (line[kMacDigits] != '\n') {
        return false;
    }
    for (std::size_t i = 0; i < kMacBytes; ++i) {
        int high = HexDigit(line[2 * i]);
        int low = HexDigit(line[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        mac[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool ReadInterfaceCount(unsigned *count) {
    kelo::UniqueFile file(std::fopen(kNetifCountPath, "re"));
    if (!file) {
        return false;
    }
    unsigned value = 0;
    if (std::fscanf(file.get(), "%u", &value) != 1) {
        return false;
    }
    if (value < kMinInterfaces || value > kMaxInterfaces) {
        return false;
    }
    *count = value;
    return true;
}

// Reads exactly size bytes (fewer only at the end of the file): the number read, or -1.
ssize_t ReadUpTo(int fd, unsigned char *buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool HashSerialNumber(unsigned char *out, std::size_t length) {
    if (out == nullptr || !HashLengthAllowed(length)) {
        return false;
    }
    char serial[kSerialSize] = {};
    vault::ScopedWipe wipe(serial);
    int read = UsesExtendedSerial()
                   ? TLIBCDeviceSerialGet(serial, sizeof serial)
                   : TLIBCSerialNumberGet(serial, sizeof serial, TLIB_SERIAL_KERNEL);
    if (read != 0) {
        return false;
    }
    return crypto_generichash(out, length, reinterpret_cast<const unsigned char *>(serial),
                              strnlen(serial, sizeof serial - 1), nullptr, 0) == 0;
}

bool HashMacAddresses(unsigned char *out, std::size_t length) {
    if (out == nullptr || !HashLengthAllowed(length)) {
        return false;
    }
    unsigned count = 0;
    if (!ReadInterfaceCount(&count)) {
        return false;
    }
    // The lines are read raw into guarded memory rather than through a stream, whose buffer
    // would keep the addresses after the call.
    vault::SecretBuffer text(count * kMacLineSize);
    vault::SecretBuffer macs(count * kMacBytes);
    if (!text || !macs) {
        return false;
    }
    kelo::UniqueFd fd(open(kMacAddressesPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    if (ReadUpTo(fd.get(), text.get(), text.size()) != static_cast<ssize_t>(text.size())) {
        return false;  // fewer lines than interfaces
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!ParseMacLine(text.chars() + i * kMacLineSize, macs.get() + i * kMacBytes)) {
            return false;
        }
    }
    return crypto_generichash(out, length, macs.get(), macs.size(), nullptr, 0) == 0;
}

bool HashCpuIdentity(unsigned char *out, std::size_t length) {
    if (out == nullptr || !HashLengthAllowed(length)) {
        return false;
    }
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[4] = {};
    vault::ScopedWipe wipeRegs(regs);
    if (__get_cpuid(kCpuSignatureLeaf, &regs[0], &regs[1], &regs[2], &regs[3]) == 0) {
        return false;
    }
    unsigned char signature[sizeof regs[0]];
    vault::ScopedWipe wipeSignature(signature);
    std::memcpy(signature, &regs[0], sizeof signature);
    char brand[kCpuBrandSize + 1] = {};
    vault::ScopedWipe wipeBrand(brand);
    for (unsigned i = 0; i < kCpuBrandLeaves; ++i) {
        if (__get_cpuid(kCpuBrandLeaf + i, &regs[0], &regs[1], &regs[2], &regs[3]) == 0) {
            return false;
        }
        std::memcpy(brand + i * sizeof regs, regs, sizeof regs);
    }
    PieceHash hash(length);
    hash.Update(signature, sizeof signature);
    hash.Update(brand, strnlen(brand, kCpuBrandSize));
    return hash.Final(out);
#else
    return false;  // the identity is defined by the x86 processor's CPUID only
#endif
}

bool HashCpuInfoText(unsigned char *out, std::size_t length) {
    if (out == nullptr || !HashLengthAllowed(length)) {
        return false;
    }
    kelo::UniqueFile file(std::fopen(kCpuInfoPath, "re"));
    if (!file) {
        return false;
    }
    PieceHash hash(length);
    char *line = nullptr;
    std::size_t capacity = 0;
    std::unique_ptr<char *, void (*)(char **)> release(&line, [](char **p) { std::free(*p); });
    for (ssize_t n; (n = getline(&line, &capacity, file.get())) > 0;) {
        bool isVolatile = false;
        for (const char *label : kVolatileCpuLines) {
            isVolatile |= std::strstr(line, label) != nullptr;
        }
        if (!isVolatile) {
            hash.Update(line, static_cast<std::size_t>(n));
        }
    }
    if (std::ferror(file.get())) {
        return false;
    }
    return hash.Final(out);
}
