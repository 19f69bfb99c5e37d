// Owners for the vault's secrets: keys, the nonce, vault contents and the hardware identity
// they are derived from. Whatever path a function leaves by, none of it stays in memory.
#ifndef UPDATER_HOOKS_VAULT_SECRET_H
#define UPDATER_HOOKS_VAULT_SECRET_H

#include <sodium.h>

#include <cstddef>
#include <utility>

namespace vault {

// A block of libsodium's guarded memory: locked out of swap, fenced by guard pages and wiped
// when released. Needs libsodium initialised.
class SecretBuffer {
  public:
    explicit SecretBuffer(std::size_t size)
        : data_(static_cast<unsigned char *>(sodium_malloc(size))), size_(size) {}
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    ~SecretBuffer() { sodium_free(data_); }

    unsigned char *get() const { return data_; }
    char *chars() const { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    unsigned char *data_;
    std::size_t size_;
};

// Wipes an object that must live on the stack (a hash state, a text buffer) when it goes out
// of scope.
template <typename T>
class ScopedWipe {
  public:
    explicit ScopedWipe(T &object) : object_(object) {}
    ScopedWipe(const ScopedWipe &) = delete;
    ScopedWipe &operator=(const ScopedWipe &) = delete;
    ~ScopedWipe() { sodium_memzero(&object_, sizeof object_); }

  private:
    T &object_;
};

}  // namespace vault

#endif
