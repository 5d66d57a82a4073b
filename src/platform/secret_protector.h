#pragma once

// Protects a secret for the current user, the way the data-protection API does on Windows: only
// the same user can read it back. On Linux the secret is sealed with AES-256-GCM under a 32-byte
// key created on first use in $XDG_CONFIG_HOME/tallwick/ (directory 0700, file 0600); the blob
// carries a magic, a version and the nonce, and the description is bound as associated data.

#include <filesystem>
#include <string>

namespace tallwick {

class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    // Throws IoError when the key cannot be created or read.
    virtual std::string protect(const std::string& secret, const std::string& description) = 0;
    // Throws ValueError for a blob that was not sealed with this user's key and description.
    virtual std::string unprotect(const std::string& blob, const std::string& description) = 0;
};

// $XDG_CONFIG_HOME/tallwick/secret.key (~/.config when unset).
std::filesystem::path default_secret_key_file();

class UserKeyProtector final : public SecretProtector {
public:
    // `key_file` holds the user's key; the program passes default_secret_key_file().
    explicit UserKeyProtector(std::filesystem::path key_file);
    std::string protect(const std::string& secret, const std::string& description) override;
    std::string unprotect(const std::string& blob, const std::string& description) override;

private:
    std::string key(bool create);
    std::filesystem::path key_file_;
};

}  // namespace tallwick
