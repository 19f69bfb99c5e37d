// Reading and writing the key vault. Its contents are opaque here: they are opened with one
// key and sealed again with another, unchanged.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/owners.h"
#include "updater/boot/boot_media.h"
#include "updater/boot/durable_copy.h"
#include "updater/hooks/key_vault.h"
#include "updater/hooks/vault_secret.h"

static_assert(kVaultFileSize == kVaultDataSize + crypto_secretbox_MACBYTES);
static_assert(kVaultKeySize == crypto_secretbox_KEYBYTES);
static_assert(kVaultNonceSize == crypto_secretbox_NONCEBYTES);

namespace {

constexpr mode_t kVaultMode = 0400;

enum class KeyKind { Current, Legacy };

// The key and the nonce of one vault operation, in guarded memory.
class VaultSecrets {
  public:
    VaultSecrets() : key_(kVaultKeySize), nonce_(kVaultNonceSize) {}

    // Logs which of the two could not be had.
    [[nodiscard]] bool Derive(KeyKind kind) {
        bool keyOk = key_ && (kind == KeyKind::Current ? DeriveCurrentVaultKey(key_.get())
                                                       : DeriveLegacyVaultKey(key_.get()));
        if (!keyOk) {
            syslog(LOG_ERR,
                   kind == KeyKind::Current ? "fail to get key" : "fail to get legacy key");
            return false;
        }
        if (!nonce_ || !DeriveVaultNonce(nonce_.get())) {
            syslog(LOG_ERR, "fail to get nonce");
            return false;
        }
        return true;
    }
    const unsigned char *key() const { return key_.get(); }
    const unsigned char *nonce() const { return nonce_.get(); }

  private:
    vault::SecretBuffer key_;
    vault::SecretBuffer nonce_;
};

enum class VaultOpen { Ok, NotOpened, NotRegular, WrongSize };

// Opens the vault for reading and checks it is a regular file of the vault's size. Not
// blocking: a FIFO at the vault's name must not hang the upgrade before the check sees it.
VaultOpen OpenVault(kelo::UniqueFd &fd) {
    fd.reset(open(KeyVaultFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return VaultOpen::NotOpened;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return VaultOpen::NotRegular;
    }
    if (st.st_size != static_cast<off_t>(kVaultFileSize)) {
        return VaultOpen::WrongSize;
    }
    return VaultOpen::Ok;
}

bool ReadSealed(int fd, unsigned char (&sealed)[kVaultFileSize]) {
    if (read(fd, sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
        syslog(LOG_ERR, "unable to read the Vault");
        return false;
    }
    return true;
}

// A read-only descriptor's close cannot have harmed what was read: its failure is told, and
// the result stands.
void CloseLoaded(kelo::UniqueFd &fd) {
    if (fd.close() != 0) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    }
}

bool FlushFailed(const char *step) {
    syslog(LOG_CRIT, "unable to flush the Vault (%s), %s", step, strerror(errno));
    return false;
}

}  // namespace

bool IsVaultCurrent() {
    VaultSecrets secrets;
    if (!secrets.Derive(KeyKind::Current)) {
        return false;
    }
    kelo::UniqueFd fd;
    if (OpenVault(fd) != VaultOpen::Ok) {
        return false;
    }
    unsigned char sealed[kVaultFileSize];
    if (!ReadSealed(fd.get(), sealed)) {
        return false;
    }
    vault::SecretBuffer contents(kVaultDataSize);
    bool current = contents && crypto_secretbox_open_easy(contents.get(), sealed, sizeof sealed,
                                                          secrets.nonce(), secrets.key()) == 0;
    CloseLoaded(fd);
    return current;
}

bool LoadVaultWithLegacyKey(unsigned char *buffer, std::size_t length) {
    if (buffer == nullptr || length != kVaultDataSize) {
        return false;
    }
    VaultSecrets secrets;
    if (!secrets.Derive(KeyKind::Legacy)) {
        return false;
    }
    kelo::UniqueFd fd;
    switch (OpenVault(fd)) {
        case VaultOpen::Ok:
            break;
        case VaultOpen::NotOpened:
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
            return false;
        case VaultOpen::NotRegular:
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
            return false;
        case VaultOpen::WrongSize:
            syslog(LOG_CRIT, "invalid Vault: st_size");
            return false;
    }
    unsigned char sealed[kVaultFileSize];
    if (!ReadSealed(fd.get(), sealed)) {
        return false;
    }
    if (crypto_secretbox_open_easy(buffer, sealed, sizeof sealed, secrets.nonce(), secrets.key()) !=
        0) {
        syslog(LOG_ERR, "fail to decrypt vault");
        return false;
    }
    CloseLoaded(fd);
    return true;
}

// The new vault is written whole beside the old one and renamed over it: a failure at any
// step, or a power cut, leaves either the old vault or the new one, never a part of either.
bool FlushVault(const unsigned char *buffer, std::size_t length) {
    if (buffer == nullptr || length != kVaultDataSize) {
        return false;
    }
    VaultSecrets secrets;
    if (!secrets.Derive(KeyKind::Current)) {
        return false;
    }
    unsigned char sealed[kVaultFileSize];
    if (crypto_secretbox_easy(sealed, buffer, length, secrets.nonce(), secrets.key()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // A file left at the temporary name by an interrupted run goes first; the new one is
    // this run's own, never reached through a link.
    if (unlink(KeyVaultTempFile) != 0 && errno != ENOENT) {
        return FlushFailed("open");
    }
    kelo::UniqueFd fd(open(KeyVaultTempFile,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC,
                           kVaultMode));
    if (!fd) {
        return FlushFailed("open");
    }
    kelo::ScopedUnlink removeTemp(KeyVaultTempFile);
    ssize_t written = write(fd.get(), sealed, sizeof sealed);
    if (written != static_cast<ssize_t>(sizeof sealed)) {
        if (written >= 0) {
            errno = EIO;  // a short write sets no error of its own
        }
        return FlushFailed("write");
    }
    if (fsync(fd.get()) != 0) {
        return FlushFailed("fsync");
    }
    if (fd.close() != 0) {
        return FlushFailed("close");
    }
    if (rename(KeyVaultTempFile, KeyVaultFile) != 0) {
        return FlushFailed("rename");
    }
    removeTemp.release();
    // From the rename on, the vault under its name is the new one: a later run finds it
    // current. A rename that does not reach the disk may still bring the old one back after
    // a power cut, and the next run re-keys it again; that is logged, not a failure.
    if (int err = UPDTSyncRenames(kBootMountPoint, {KeyVaultFile}); err != 0) {
        errno = err;
        (void)FlushFailed("fsync directory");
    }
    return true;
}
