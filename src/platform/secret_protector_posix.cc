/*
 * Implements UserKeyProtector with OpenSSL AES-256-GCM. protect and unprotect each load the
 * per-user key through key(), then seal or open the secret with the description as associated
 * data. protect creates the key file when it is missing, while unprotect requires it to exist. A
 * blob holds the magic, a version byte, a 12-byte nonce, ciphertext as long as the secret and a
 * 16-byte tag, in that order.
 */
#include "platform/secret_protector.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "platform/user_dirs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tallwick {
namespace {

// The first four bytes of every blob; unprotect checks them before any key is read.
constexpr char kMagic[] = {'T', 'W', 'S', 'K'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::filesystem::path default_secret_key_file() { return user_config_dir() / "tallwick" / "secret.key"; }

UserKeyProtector::UserKeyProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

// Returns the stored 32-byte key; a file of any other size is an IoError and is never replaced.
// With create false, a missing file rethrows NotFoundError, which unprotect passes on to its
// caller.
std::string UserKeyProtector::key(bool create) {
    try {
        std::string existing = fs::read_file(key_file_);
        if (existing.size() != kKeySize) throw IoError("secret key is damaged");
        return existing;
    } catch (const NotFoundError&) {
        if (!create) throw;
    }
    const std::filesystem::path dir = key_file_.parent_path();
    fs::ensure_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string fresh = crypto::random_bytes(kKeySize);
    // Exclusive creation: of two processes creating the key at once, one wins and both use it.
    const int fd = ::open(key_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process created the file first, so this call reads and returns that key and
        // drops the fresh bytes.
        if (errno == EEXIST) return key(false);
        throw IoError("cannot create the secret key");
    }
    const bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // After a short write or a failed fsync the partial file is removed, so a later call finds no
    // key of the wrong size.
    if (!ok) {
        ::unlink(key_file_.c_str());
        throw IoError("cannot create the secret key");
    }
    return fresh;
}

std::string UserKeyProtector::protect(const std::string& secret, const std::string& description) {
    const std::string k = key(true);
    // Each call draws a new random nonce, so sealing the same secret twice gives different blobs.
    const std::string nonce = crypto::random_bytes(kNonceSize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    std::string sealed(secret.size(), '\0');
    int len = 0;
    int total = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The IV length is set before the key and nonce. The description is then fed as additional
    // data through an update with no output buffer, so it is authenticated but not stored in the
    // blob.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(k), u(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(description), static_cast<int>(description.size())) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &len, u(secret),
                                 static_cast<int>(secret.size())) == 1;
    total = len;
    // GCM adds no padding, so the final step writes no bytes and the ciphertext keeps the secret's
    // length.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + total, &len) == 1;
    std::string tag(kTagSize, '\0');
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
    if (!ok) throw Error("cannot protect the secret");
    // For a 10-byte secret the blob is 4 + 1 + 12 + 10 + 16 = 43 bytes.
    return std::string(kMagic, sizeof kMagic) + static_cast<char>(kVersion) + nonce + sealed + tag;
}

std::string UserKeyProtector::unprotect(const std::string& blob, const std::string& description) {
    const std::size_t header = sizeof kMagic + 1;
    // The shortest valid blob is 33 bytes, which holds an empty secret. A shorter blob, another
    // magic or another version byte is refused before the key file is touched.
    if (blob.size() < header + kNonceSize + kTagSize || blob.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0 ||
        static_cast<unsigned char>(blob[sizeof kMagic]) != kVersion) {
        throw ValueError("protected secret is not readable");
    }
    const std::string k = key(false);
    const std::string nonce = blob.substr(header, kNonceSize);
    // The ciphertext is everything between the nonce and the last 16 bytes, which hold the tag.
    const std::string sealed = blob.substr(header + kNonceSize, blob.size() - header - kNonceSize - kTagSize);
    std::string tag = blob.substr(blob.size() - kTagSize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    std::string plain(sealed.size(), '\0');
    int len = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(k), u(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(description), static_cast<int>(description.size())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(sealed),
                                 static_cast<int>(sealed.size())) == 1;
    const int written = len;
    // The expected tag must be set before the final step. That step fails when the key, nonce,
    // description or any blob byte differs, and every such failure gives the caller the same
    // ValueError.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &len) == 1;
    if (!ok) throw ValueError("protected secret is not readable");
    return plain;
}

}  // namespace tallwick
