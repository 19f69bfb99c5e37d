// The vault keys and nonce. Neither key is stored anywhere: both are rebuilt from the hardware
// each time, so a vault moved to other hardware does not open.
#include <sodium.h>

#include "updater/hooks/key_vault.h"
#include "updater/hooks/vault_secret.h"

namespace {

using PieceFunction = bool (*)(unsigned char *, std::size_t);

// The hash of the serial, interface and processor pieces, in this order.
bool DeriveVaultKey(unsigned char *key, PieceFunction processorPiece) {
    if (key == nullptr) {
        return false;
    }
    constexpr std::size_t kPieces = 3;
    vault::SecretBuffer pieces(kPieces * kVaultPieceSize);
    if (!pieces) {
        return false;
    }
    unsigned char *piece = pieces.get();
    if (!HashSerialNumber(piece, kVaultPieceSize) ||
        !HashMacAddresses(piece + kVaultPieceSize, kVaultPieceSize) ||
        !processorPiece(piece + 2 * kVaultPieceSize, kVaultPieceSize)) {
        return false;
    }
    return crypto_generichash(key, kVaultKeySize, pieces.get(), pieces.size(), nullptr, 0) == 0;
}

}  // namespace

bool DeriveCurrentVaultKey(unsigned char *key) {
    return DeriveVaultKey(key, HashCpuIdentity);
}

bool DeriveLegacyVaultKey(unsigned char *key) {
    return DeriveVaultKey(key, HashCpuInfoText);
}

bool DeriveVaultNonce(unsigned char *nonce) {
    return nonce != nullptr && HashSerialNumber(nonce, kVaultNonceSize);
}
