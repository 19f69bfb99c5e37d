// The key vault on the boot partition: a 512-byte box sealed with a key that is never stored
// but derived from the hardware each time, in the current way or the legacy way. Keys, the
// nonce and vault contents live in libsodium's guarded memory or are wiped after use, and no
// message ever carries them or the hardware identity they come from.
//
// Every function here needs libsodium initialised (sodium_init) first.
#ifndef UPDATER_HOOKS_KEY_VAULT_H
#define UPDATER_HOOKS_KEY_VAULT_H

#include <cstddef>

inline constexpr char KeyVaultFile[] = "/tmp/bootmnt/Sone.9";
// Where a new vault is written before it is renamed over the old one; beside it, so that the
// rename stays on the boot partition.
inline constexpr char KeyVaultTempFile[] = "/tmp/bootmnt/Sone.9.new";

inline constexpr std::size_t kVaultFileSize = 512;  // tag, then the sealed contents
inline constexpr std::size_t kVaultDataSize = 496;
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kVaultNonceSize = 24;
inline constexpr std::size_t kVaultPieceSize = 16;  // one hardware piece of a key

inline constexpr char kSupportXaKey[] = "support_xa";
inline constexpr char kNetifCountPath[] = "/proc/sys/kernel/kelo_internal_netif_num";
inline constexpr char kMacAddressesPath[] = "/proc/sys/kernel/kelo_mac_addresses";
inline constexpr char kCpuInfoPath[] = "/proc/cpuinfo";

// The hardware pieces: unkeyed BLAKE2b hashes of length bytes (16 to 64; other lengths are
// refused) into out. False when the identity cannot be read or is malformed.
//   serial number: the extended-model serial when "support_xa" is exactly "yes"
[[nodiscard]] bool HashSerialNumber(unsigned char *out, std::size_t length);
//   the first kelo_internal_netif_num (1 to 65535) lines of kelo_mac_addresses, each exactly
//   twelve hexadecimal digits and a line break, as 6-byte addresses in file order
[[nodiscard]] bool HashMacAddresses(unsigned char *out, std::size_t length);
//   the processor signature (CPUID leaf 1, EAX as it lies in memory) and brand string
[[nodiscard]] bool HashCpuIdentity(unsigned char *out, std::size_t length);
//   every line of /proc/cpuinfo but the clock and bogomips lines, which change between reads
[[nodiscard]] bool HashCpuInfoText(unsigned char *out, std::size_t length);

// The keys (kVaultKeySize bytes): hash of the serial, interface and processor pieces, the
// processor taken by CPUID for the current key and by its text form for the legacy key.
[[nodiscard]] bool DeriveCurrentVaultKey(unsigned char *key);
[[nodiscard]] bool DeriveLegacyVaultKey(unsigned char *key);
// The nonce (kVaultNonceSize bytes): every vault of one appliance is sealed with the same.
[[nodiscard]] bool DeriveVaultNonce(unsigned char *nonce);

// True when KeyVaultFile opens with the current key.
[[nodiscard]] bool IsVaultCurrent();
// Opens KeyVaultFile with the legacy key into buffer; length must be kVaultDataSize.
[[nodiscard]] bool LoadVaultWithLegacyKey(unsigned char *buffer, std::size_t length);
// Seals buffer (length kVaultDataSize) with the current key and replaces KeyVaultFile with it
// in one step: on any failure the old vault stays as it was and no temporary file is left.
// True once the new vault has the name; a directory flush that fails after that is logged.
[[nodiscard]] bool FlushVault(const unsigned char *buffer, std::size_t length);

// The boot partition, mounted under the boot-media lock at "/tmp/bootmnt" (up to five tries)
// and unmounted again.
[[nodiscard]] bool OpenVaultPartition();
[[nodiscard]] bool CloseVaultPartition();

#endif
