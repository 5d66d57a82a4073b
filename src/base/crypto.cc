/*
 * Wraps OpenSSL for SHA-256 hashing, secure random bytes and constant-time comparison, and adds
 * lowercase hex and padded base64 and base64url codecs. Sha256 keeps its OpenSSL context behind a
 * private State, so the header needs no OpenSSL types. The context is initialized in the
 * constructor, fed by update, and finished by digest or hex_digest. random_uuid and random_token
 * build on random_bytes together with the hex and base64url encoders.
 */
#include "base/crypto.h"

#include "base/errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tallwick::crypto {

// Owns the EVP context; the destructor frees it when Sha256 is destroyed.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    // state_ is already constructed when this throws, so its destructor still frees a context that
    // was allocated but failed to initialize.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // Empty input is skipped before OpenSSL is called, so data may be null when size is zero.
    if (size != 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) throw Error("SHA-256 update failed");
}

// Returns the raw 32 digest bytes, not hex.
std::string Sha256::digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) throw Error("SHA-256 final failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256::hex_digest() { return hex_encode(digest()); }

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.hex_digest();
}

// Accepts only exactly 64 lowercase hex digits, which is the form that hex_encode produces.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

// Accepts either case. Odd lengths and non-hex characters give nullopt, and "0f" decodes to the
// single byte 15.
std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]);
        const int lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 input bytes become 4 characters. A leftover byte gives 2 characters plus "==", and two
// leftover bytes give 3 characters plus "=". "Ma" encodes as "TWE=".
std::string encode(std::string_view bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = p[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Padding is required, so the length must be a multiple of 4. The lookup table is rebuilt from the
// alphabet on each call.
std::optional<std::string> decode(std::string_view text, const char* alphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    int table[256];
    for (int& t : table) t = -1;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            // '=' is accepted only in the padded positions of the final group. Anywhere else it
            // fails the table lookup, because neither alphabet contains it.
            if (c == '=' && last && k >= 4 - padding) {
                v <<= 6;
                continue;
            }
            const int d = table[c];
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (!last || padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (!last || padding < 1) out.push_back(static_cast<char>(v & 0xFF));
        // Bits under the padding must be zero, or two texts would decode to the same bytes.
        if (last && padding == 1 && (v & 0xFF) != 0) return std::nullopt;
        if (last && padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe); }

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw Error("secure random source failed");
    }
    return out;
}

// Sets the version-4 and RFC 4122 variant bits, then formats 32 hex digits as 8-4-4-4-12.
std::string random_uuid() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    const std::string hex = hex_encode(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// A length mismatch returns immediately; only equal-length contents are compared in constant time.
bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The trailing '=' padding is stripped, so 32 random bytes give 43 characters instead of 44.
std::string random_token(std::size_t bytes) {
    std::string token = base64url_encode(random_bytes(bytes));
    while (!token.empty() && token.back() == '=') token.pop_back();
    return token;
}

}  // namespace tallwick::crypto
