#include "crypto.h"

#include "base/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

namespace standin {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A failed draw throws rather than returning the zero-filled string.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

std::string random_token(std::size_t bytes) { return base64url(random_bytes(bytes)); }

std::string random_digits(std::size_t n) {
  std::string raw = random_bytes(n), out;
  // Each byte becomes its remainder mod 10, so byte 255 gives '5' and byte 7 gives '7'.
  for (unsigned char c : raw) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

std::string random_uuid() {
  std::string b = random_bytes(16);
  // Sets the version nibble to 4 here and the two variant bits to 10 below, as RFC 4122 random
  // UUIDs require.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  // Holds 36 characters of text plus the terminating NUL.
  char buf[37];
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

std::string sha256_raw(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string sha256_hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256_raw(data)) {
    // The high nibble comes first, so byte 0x3a gives "3a" and the 32-byte digest becomes 64
    // characters.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string base64url(std::string_view data) { return zelqo::base64::url_encode(data); }

std::optional<std::string> base64url_decode(std::string_view text) { return zelqo::base64::url_decode(text); }

namespace {
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string sign_jwt(const nlohmann::json& payload, const std::string& key) {
  // The header is fixed text, so every token has the same first segment. The signature covers
  // header, dot and payload.
  std::string signing_input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump());
  return signing_input + "." + base64url(hmac_sha256(key, signing_input));
}

std::optional<nlohmann::json> verify_jwt(const std::string& token, const std::string& key) {
  auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // The signature is recomputed over everything before the second dot and compared as base64url
  // text, so the payload is decoded only after it matches.
  std::string expected = base64url(hmac_sha256(key, std::string_view(token).substr(0, second)));
  if (!secrets_equal(expected, std::string_view(token).substr(second + 1))) return std::nullopt;
  auto payload = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto json = nlohmann::json::parse(*payload, nullptr, false);
  // Both unparsable JSON and non-object payloads such as arrays are rejected.
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace standin
