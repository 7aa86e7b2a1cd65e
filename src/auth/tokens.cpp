/*
 * Reads tokens and their expiry out of service answers, and makes the random and hashed values of
 * the browser sign-in. extract_tokens picks each token through token_field, then rejects any that
 * hold control or space characters. token_expiry decodes the payload of a JWT-shaped token.
 * random_url_token and pkce_challenge both end in unpadded base64url, and constant_time_equal
 * compares byte strings without early exit.
 */
#include "auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "auth/encoding.h"
#include "base/utf8.h"

namespace zelqo_desktop_lib::auth {

std::optional<std::uint64_t> token_expiry(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // Example: "h.p.s" gives the payload "p", and a token with a single dot takes everything after
  // it.
  std::string_view payload = token.substr(first + 1);
  const std::size_t second = payload.find('.');
  if (second != std::string_view::npos) payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // Trailing "=" was stripped first because the decoder takes unpadded base64url only.
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  nlohmann::json claims = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end()) return std::nullopt;
  // Examples: an "exp" of 42 gives 42, while -5, 1.5 and "42" give none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;  // fractions, strings and everything else
}

std::optional<std::string> token_field(const nlohmann::json* tokens, const nlohmann::json& answer,
                                       std::string_view key, std::string_view alt1, std::string_view alt2) {
  std::vector<const nlohmann::json*> candidates;
  auto member = [](const nlohmann::json& obj, std::string_view name) -> const nlohmann::json* {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  // Null entries stand for absent members and are skipped in the loop, keeping the search order
  // tokens.key, alt1, alt2.
  if (tokens && tokens->is_object()) candidates.push_back(member(*tokens, key));
  if (answer.is_object()) {
    candidates.push_back(member(answer, alt1));
    candidates.push_back(member(answer, alt2));
  }
  for (const nlohmann::json* c : candidates) {
    if (!c || !c->is_string()) continue;
    const auto& s = c->get_ref<const std::string&>();
    // An empty string stops the search instead of falling through, e.g. tokens {"access": ""} with
    // an answer holding accessToken "x" gives none.
    if (s.empty()) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

namespace {

bool is_clean_token(std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char32_t cp = zelqo::utf8::next(token, i);
    // Works on code points, so C1 controls and white space encoded in several bytes are caught as
    // well as ASCII ones.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || zelqo::utf8::is_unicode_space(cp)) return false;
  }
  return true;
}

}  // namespace

std::optional<TokenPair> extract_tokens(const nlohmann::json& answer) {
  const nlohmann::json* tokens = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("tokens");
    if (it != answer.end()) tokens = &*it;
  }
  auto access = token_field(tokens, answer, "access", "accessToken", "access");
  auto refresh = token_field(tokens, answer, "refresh", "refreshToken", "refresh");
  if (!access || !refresh) return std::nullopt;
  if (!is_clean_token(*access) || !is_clean_token(*refresh)) return std::nullopt;
  return TokenPair{std::move(*access), std::move(*refresh)};
}

std::optional<std::string> random_url_token(std::size_t n) {
  std::string bytes(n, '\0');
  // With n of 0 the generator is not called and the result is an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return std::nullopt;
  std::string out = base64url_encode(bytes);
  // The raw bytes are wiped once they are encoded, leaving only the encoded copy.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The 32-byte digest always encodes to 43 characters.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty strings count as equal without calling CRYPTO_memcmp, and unequal sizes have already
  // returned false.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelqo_desktop_lib::auth
