#pragma once
// Machine-bound protection of stored passwords: libsodium secretbox with a key file that only
// root can read. Protected values carry a prefix so plain values (typed in by hand) are still
// read as they stand.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

class TSecretStore {
public:
    explicit TSecretStore(std::string keyFile) : FKeyFile(std::move(keyFile)) {}

    static bool IsProtected(std::string_view stored);
    // Encrypts with the machine key, creating the key file (mode 0600) on first use.
    // Returns nullopt when no key can be read or created.
    std::optional<std::string> Protect(std::string_view plain) const;
    // Plain values come back unchanged; protected ones are decrypted, nullopt when that fails.
    std::optional<std::string> Unprotect(std::string_view stored) const;

private:
    std::string FKeyFile;
    bool LoadKey(unsigned char* key, bool create) const;
};

}  // namespace quarvel
