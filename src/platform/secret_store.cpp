/*
 * Encrypts stored passwords with libsodium secretbox under a key kept in FKeyFile. Protect loads
 * the key, creating it on first use, and stores a random nonce in front of the sealed text. It
 * base64-encodes the result and adds the "sodium:" prefix. Unprotect reverses these steps and
 * never creates a key. Values without the prefix pass through unchanged. Each copy of the key on
 * the stack is wiped after use.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quarvel {
namespace {
constexpr std::string_view cPrefix = "sodium:";
constexpr int cB64 = sodium_base64_VARIANT_ORIGINAL;
}  // namespace

bool TSecretStore::IsProtected(std::string_view stored) { return stored.starts_with(cPrefix); }

bool TSecretStore::LoadKey(unsigned char* key, bool create) const {
    if (sodium_init() < 0) return false;
    int fd = ::open(FKeyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // An existing key file that is shorter than the key makes the call fail, and no new key is
        // generated over it.
        ssize_t n = ::read(fd, key, crypto_secretbox_KEYBYTES);
        ::close(fd);
        return n == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    }
    if (!create) return false;
    crypto_secretbox_keygen(key);
    // 0600: the key opens every stored password, so only its owner (root) may read it.
    fd = ::open(FKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, key, crypto_secretbox_KEYBYTES) ==
              static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    ok = (::fsync(fd) == 0) && ok;
    ::close(fd);
    // Removing a half-written file lets a later Protect create the key afresh instead of failing
    // on the short file.
    if (!ok) ::unlink(FKeyFile.c_str());
    return ok;
}

std::optional<std::string> TSecretStore::Protect(std::string_view plain) const {
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!LoadKey(key, true)) return std::nullopt;
    // The layout is nonce, MAC, then ciphertext: 24 + 16 + 5 = 45 bytes for a 5-byte password.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   plain.size());
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          box.data(), key);
    sodium_memzero(key, sizeof key);
    std::string b64(sodium_base64_encoded_len(box.size(), cB64), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), cB64);
    b64.resize(std::char_traits<char>::length(b64.c_str()));
    return std::string(cPrefix) + b64;
}

std::optional<std::string> TSecretStore::Unprotect(std::string_view stored) const {
    if (!IsProtected(stored)) return std::string(stored);
    std::string_view b64 = stored.substr(cPrefix.size());
    // Decoded bytes never outnumber base64 characters, so this buffer always holds the result.
    std::vector<unsigned char> box(b64.size());
    size_t len = 0;
    // A decoded box shorter than nonce plus MAC is rejected here, which also keeps the size
    // arithmetic below from wrapping.
    if (sodium_init() < 0 ||
        sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          cB64) != 0 ||
        len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!LoadKey(key, false)) return std::nullopt;
    std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // The MAC is checked before any output is accepted, so a wrong key or altered text gives a
    // nonzero rc.
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        box.data() + crypto_secretbox_NONCEBYTES,
                                        len - crypto_secretbox_NONCEBYTES, box.data(), key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) return std::nullopt;
    return plain;
}

}  // namespace quarvel
