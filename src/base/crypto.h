#pragma once

// Hashing, encodings and randomness on OpenSSL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::crypto {

// Streaming SHA-256. Feed any number of pieces, then take the digest once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    std::string digest();      // 32 raw bytes
    std::string hex_digest();  // 64 lower-case hex digits

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);
// 64 lower-case hexadecimal digits, the form every stored hash takes.
bool is_sha256_hex(std::string_view text);

std::string hex_encode(std::string_view bytes);
// Lower- or upper-case hex of even length; nullopt otherwise.
std::optional<std::string> hex_decode(std::string_view hex);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Strict decoding: only the alphabet's characters and correct "=" padding; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Bytes from the operating system's secure random source; throws Error when it fails.
std::string random_bytes(std::size_t count);

// A random (version 4) UUID in its 36-character lower-case form.
std::string random_uuid();

// `bytes` random bytes in URL-safe Base64 without trailing "=" (32 bytes give 43 characters).
std::string random_token(std::size_t bytes = 32);

// Compares in time that depends only on the lengths, never on where the inputs differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tallwick::crypto
