// The vault re-key pre-hook: a vault still sealed with the legacy key is sealed again with the
// current key before the new system, which knows only the current key, is installed. The
// packages' own copies of the PKI library know only the legacy key, so they go once the vault
// has moved on.
#include <sodium.h>
#include <unistd.h>

#include "updater/base/log.h"
#include "updater/boot/boot_media.h"
#include "updater/hooks/hook_table.h"
#include "updater/hooks/key_vault.h"
#include "updater/hooks/vault_secret.h"

namespace {

constexpr int kPartitionTries = 5;

constexpr const char *kPackagedPkiLibraries[] = {
    "/var/packages/ContainerHub/target/lib/libkelopki.so",
    "/var/packages/ContainerHub/target/lib/libkelopki.so.6",
    "/var/packages/VirtHost/target/lib/libkelopki.so",
    "/var/packages/VirtHost/target/lib/libkelopki.so.6",
    "/var/packages/MailDepot-Server/target/lib/libkelopki.so",
    "/var/packages/MailDepot-Server/target/lib/libkelopki.so.6",
    "/var/packages/RapidXfer/target/lib/libkelopki.so",
    "/var/packages/RapidXfer/target/lib/libkelopki.so.6",
};

// The vault is on the boot partition: re-sealed when it opens only with the legacy key.
// 0 when it is current afterwards, -1 otherwise.
int RekeyMountedVault() {
    if (IsVaultCurrent()) {
        UPDT_LOG_ERR("new vault, skip update");
        return 0;
    }
    vault::SecretBuffer contents(kVaultDataSize);
    if (!contents || !LoadVaultWithLegacyKey(contents.get(), contents.size())) {
        UPDT_LOG_ERR("UpdateKeloPKIVaultKey fail (load)");
        return -1;
    }
    if (!FlushVault(contents.get(), contents.size())) {
        UPDT_LOG_ERR("UpdateKeloPKIVaultKey fail (flush)");
        return -1;
    }
    for (const char *library : kPackagedPkiLibraries) {
        (void)unlink(library);  // a package that is not installed has nothing to remove
    }
    return 0;
}

}  // namespace

bool OpenVaultPartition() {
    for (int i = 0; i < kPartitionTries; ++i) {
        if (KELOBootPartitionMount() == 0) {
            return true;
        }
        // A failed mount has given the lock back already; the unmount is harmless then, and
        // clears whatever a half-done try left.
        (void)KELOBootPartitionUnmount();
    }
    return false;
}

bool CloseVaultPartition() {
    for (int i = 0; i < kPartitionTries; ++i) {
        if (KELOBootPartitionUnmount() == 0) {
            return true;
        }
    }
    return false;
}

int UpdateKeloPKIVaultKey() {
    if (sodium_init() < 0) {
        return -1;
    }
    int result = -1;
    if (!OpenVaultPartition()) {
        UPDT_LOG_ERR("UpdateKeloPKIVaultKey fail (open)");
    } else {
        result = RekeyMountedVault();
    }
    if (!CloseVaultPartition()) {
        UPDT_LOG_ERR("UpdateKeloPKIVaultKey fail (close)");
    }
    return result;
}
